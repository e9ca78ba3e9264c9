/*
 * Computes SHA-256 through libgcrypt. Each Sha256 owns one gcrypt digest handle: the constructor
 * opens it, Update feeds it and Finish reads it, then resets it so that the same object can hash
 * again. When the open fails, handle_ stays null, Update does nothing and Finish returns 32 zero
 * bytes.
 */
#include "format/sha256.h"

#include <gcrypt.h>

#include <cstring>

namespace ixo::engine {

namespace {

void InitGcryptOnce() {
  // gcry_check_version must run before any other call; a static initializer keeps it
  // once per process and thread-safe under C++11 rules.
  static const bool initialized = [] {
    gcry_check_version(nullptr);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  (void)initialized;
}

}  // namespace

Sha256::Sha256() {
  InitGcryptOnce();
  gcry_md_hd_t hd = nullptr;
  if (gcry_md_open(&hd, GCRY_MD_SHA256, 0) == 0) handle_ = hd;
}

Sha256::~Sha256() {
  if (handle_) gcry_md_close(static_cast<gcry_md_hd_t>(handle_));
}

void Sha256::Update(const void* data, size_t n) {
  if (handle_ && n > 0) gcry_md_write(static_cast<gcry_md_hd_t>(handle_), data, n);
}

Digest Sha256::Finish() {
  Digest d{};
  if (!handle_) return d;
  auto hd = static_cast<gcry_md_hd_t>(handle_);
  // gcry_md_read finalizes the hash and points at its 32 bytes, which are copied out before
  // gcry_md_reset clears the handle.
  std::memcpy(d.data(), gcry_md_read(hd, GCRY_MD_SHA256), d.size());
  gcry_md_reset(hd);
  return d;
}

Digest Sha256Of(const void* data, size_t n) {
  Sha256 h;
  h.Update(data, n);
  return h.Finish();
}

std::string DigestHex(const Digest& d) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (unsigned char c : d) {
    // High nibble first, so byte 0xA7 gives "a7".
    s.push_back(kHex[c >> 4]);
    s.push_back(kHex[c & 15]);
  }
  return s;
}

}  // namespace ixo::engine
