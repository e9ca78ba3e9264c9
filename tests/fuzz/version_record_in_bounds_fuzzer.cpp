// The version record over hostile bytes: nothing behind the entry's own bytes is read
// (libFuzzer's buffer ends there, so ASan sees any overread), a record without an LF
// yields 0 and 0, and whatever pair is read formats back into a record that reads the same.
// The third line's builds likewise: each in range, and formatted back they read the same.
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "version_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ixo::VersionPair pair = ixo::ParseVersionRecord(data, size);

  const void* nul = std::memchr(data, '\0', size);
  const size_t searched = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : size;
  if (std::memchr(data, '\n', searched) == nullptr) {
    IXO_FUZZ_CHECK(pair.from == 0 && pair.to == 0, "a record without an LF gave a build");
  }

  char text[32];
  ixo::FormatVersionRecord(pair.from, pair.to, text, sizeof text);
  const ixo::VersionPair again = ixo::ParseVersionRecord(reinterpret_cast<const unsigned char*>(text), std::strlen(text));
  IXO_FUZZ_CHECK(again.from == pair.from && again.to == pair.to, "a formatted record reads back differently");

  const ixo::OtherBuilds others = ixo::ParseOtherBuilds(data, size);
  IXO_FUZZ_CHECK(others.count <= ixo::kMaxOtherBuilds, "more other builds than a record may list");
  for (size_t i = 0; i < others.count; ++i) IXO_FUZZ_CHECK(others.builds[i] > 0, "an other build of 0 or below");
  char record[32 + 12 * ixo::kMaxOtherBuilds];
  IXO_FUZZ_CHECK(ixo::FormatVersionRecord(pair.from, pair.to, others, record, sizeof record), "a record did not fit");
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(record);
  const ixo::VersionPair pairAgain = ixo::ParseVersionRecord(bytes, std::strlen(record));
  const ixo::OtherBuilds othersAgain = ixo::ParseOtherBuilds(bytes, std::strlen(record));
  IXO_FUZZ_CHECK(pairAgain.from == pair.from && pairAgain.to == pair.to, "other builds changed the pair");
  IXO_FUZZ_CHECK(othersAgain.count == others.count &&
                     std::memcmp(othersAgain.builds, others.builds, others.count * sizeof others.builds[0]) == 0,
                 "formatted other builds read back differently");
  return 0;
}
