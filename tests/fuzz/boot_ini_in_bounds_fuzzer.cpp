// The "boot.ini" build reader over hostile bytes: no byte outside the buffer is read (ASan
// sees libFuzzer's exact-size buffer), only the first kBootIniReadSize bytes count (and
// one more only for whether the file goes on), and nothing behind the first NUL does.
#include <cstdint>
#include <cstring>
#include <string>

#include "boot_ini.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const int32_t build = ixo::ParseClientBuild(text, size);

  const size_t probed = size < ixo::kBootIniProbeSize ? size : ixo::kBootIniProbeSize;
  IXO_FUZZ_CHECK(ixo::ParseClientBuild(text, probed) == build, "a byte past the read size changed the build");
  if (size > ixo::kBootIniReadSize) {
    std::string other(text, probed);
    other.back() = static_cast<char>(other.back() ^ 0x5A);
    IXO_FUZZ_CHECK(ixo::ParseClientBuild(other.data(), other.size()) == build,
                   "the byte behind the window counted for more than whether the file goes on");
  }

  const size_t looked = size < ixo::kBootIniReadSize ? size : ixo::kBootIniReadSize;

  const void* nul = std::memchr(data, '\0', looked);
  if (nul) {
    const size_t before = static_cast<size_t>(static_cast<const uint8_t*>(nul) - data);
    std::string changed(text, looked);
    for (size_t i = before + 1; i < changed.size(); ++i) changed[i] = static_cast<char>(changed[i] ^ 0x5A);
    IXO_FUZZ_CHECK(ixo::ParseClientBuild(changed.data(), changed.size()) == build, "a byte behind the NUL counted");
  }
  return 0;
}
