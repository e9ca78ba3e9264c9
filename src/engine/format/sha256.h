// SHA-256 through libgcrypt (linked statically into the Windows build).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace ixo::engine {

using Digest = std::array<unsigned char, 32>;

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // false only when libgcrypt could not set up the context (out of memory).
  bool ok() const { return handle_ != nullptr; }
  void Update(const void* data, size_t n);
  Digest Finish();  // the context is reset afterwards

 private:
  void* handle_ = nullptr;
};

Digest Sha256Of(const void* data, size_t n);
std::string DigestHex(const Digest& d);

}  // namespace ixo::engine
