// The executable stage over arbitrary files and alignments: projecting then unprojecting
// gives the file back exactly, whole and streamed through the Unprojector in pieces of
// random sizes; the projected file has the same reference sites; and the parser of
// serialized alignments reads nothing outside its bytes and accepts only alignments that
// encode back to the same ranges.
//
// Input layout (every field cut short by the end of the input):
//   u8   mode: bits 0-2 the new file's kind (0-3 a synthetic PE32, PE32+, ELF32, ELF64
//        around the payload, otherwise the payload as it is); bit 3: align the file with an
//        edited copy of itself (AlignExecutables) when the serialized alignment is refused
//   u16  n, then n bytes: a serialized alignment
//   u32  seed of the piece sizes (and the tail shift when none is read); u24 the old file's size
//   u16  code size, then the payload: code, then data
#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "apply/stream_decoder.h"
#include "exe/address_map.h"
#include "exe/exe_stage.h"
#include "exe/image_layout.h"
#include "exe/projection.h"
#include "exe/reference_sites.h"
#include "fuzz_support.h"
#include "synthetic_image.h"

using namespace ixo::engine;
using ixo::test::Bytes;

namespace {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint64_t Number(int bytes) {
    uint64_t v = 0;
    for (int i = 0; i < bytes && at_ < size_; ++i) v |= uint64_t{data_[at_++]} << (8 * i);
    return v;
  }
  Bytes Take(size_t n) {
    n = std::min(n, size_ - at_);
    Bytes b(data_ + at_, data_ + at_ + n);
    at_ += n;
    return b;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

class Collect : public ByteSink {
 public:
  bool Put(const void* data, size_t n) override {
    bytes.insert(bytes.end(), static_cast<const unsigned char*>(data), static_cast<const unsigned char*>(data) + n);
    return true;
  }
  Bytes bytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in(data, size);
  const unsigned mode = static_cast<unsigned>(in.Number(1));
  // A copy of exactly its size, so that ASan sees any read behind the alignment's bytes.
  const Bytes rangeBytes = in.Take(static_cast<size_t>(in.Number(2)));
  const uint32_t seed = static_cast<uint32_t>(in.Number(4));
  const uint32_t oldSize = static_cast<uint32_t>(in.Number(3));
  const Bytes code = in.Take(static_cast<size_t>(in.Number(2)));
  const Bytes rest = in.Take(size);
  Bytes neu;
  if ((mode & 7) < 4) {
    neu = ixo::test::MakeImage(static_cast<ImageKind>(mode & 7), code, rest);
  } else {
    neu = code;
    neu.insert(neu.end(), rest.begin(), rest.end());
  }

  uint64_t oldLength = oldSize;
  int64_t tailShift = static_cast<int32_t>(seed);
  std::optional<AddressMap> map =
      DecodeAlignment(rangeBytes.data(), rangeBytes.size(), oldSize, neu.size(), &tailShift);
  if (map) {
    for (const AlignedRange& r : map->ranges()) {
      IXO_FUZZ_CHECK(r.length > 0 && uint64_t{r.newStart} + r.length <= neu.size() &&
                         uint64_t{r.oldStart} + r.length <= oldSize,
                     "an accepted range lies outside its files");
    }
    const std::string again = EncodeAlignment(*map, tailShift);
    int64_t shiftAgain = 0;
    const std::optional<AddressMap> reread = DecodeAlignment(reinterpret_cast<const unsigned char*>(again.data()),
                                                             again.size(), oldSize, neu.size(), &shiftAgain);
    IXO_FUZZ_CHECK(reread && EncodeAlignment(*reread, shiftAgain) == again, "an accepted alignment does not encode back");
  } else if (mode & 8) {
    // The old file: the new one with a few bytes cut out and others changed.
    Bytes old = neu;
    std::mt19937 edits(seed);
    for (int i = 0; i < 3 && !old.empty(); ++i) {
      const size_t at = edits() % old.size();
      old.erase(old.begin() + static_cast<std::ptrdiff_t>(at),
                old.begin() + static_cast<std::ptrdiff_t>(std::min(old.size(), at + edits() % 64)));
      if (!old.empty()) old[edits() % old.size()] ^= 0x5A;
    }
    std::optional<ExeAlignment> aligned = AlignExecutables(old.data(), old.size(), neu.data(), neu.size());
    IXO_FUZZ_CHECK(aligned.has_value(), "AlignFiles gave ranges that are no bijection");
    map = std::move(aligned->map);
    tailShift = aligned->tailShift;
    oldLength = old.size();
  } else {
    map = AddressMap::Make({});
  }

  const std::optional<ReferenceProjection> projection = ReferenceProjection::Make(*map, oldLength, neu.size(), tailShift);
  IXO_FUZZ_CHECK(projection.has_value(), "an alignment inside its files gives no projection");
  Bytes projected = neu;
  const size_t sites = ProjectReferences(projected.data(), projected.size(), *projection);
  if (const std::optional<ImageLayout> layout = ParseImage(neu.data(), neu.size(), neu.size())) {
    IXO_FUZZ_CHECK(FindSites(projected.data(), projected.size(), *layout) == FindSites(neu.data(), neu.size(), *layout),
                   "the projected file has other sites");
  } else {
    IXO_FUZZ_CHECK(projected == neu, "a file that is no image was changed");
  }
  Bytes restored = projected;
  IXO_FUZZ_CHECK(UnprojectReferences(restored.data(), restored.size(), *projection) == sites, "another number of sites");
  IXO_FUZZ_CHECK(restored == neu, "unprojecting does not give the file back");

  std::mt19937 pieces(seed);
  Collect streamed;
  Unprojector unprojector(*projection, streamed);
  for (size_t at = 0; at < projected.size();) {
    const size_t n = std::min<size_t>(projected.size() - at, 1 + pieces() % (seed & 1 ? 16 : 70000));
    IXO_FUZZ_CHECK(unprojector.Put(projected.data() + at, n), "the Unprojector refused bytes");
    at += n;
  }
  IXO_FUZZ_CHECK(unprojector.Finish(), "the Unprojector did not finish");
  IXO_FUZZ_CHECK(streamed.bytes == neu, "the streamed bytes differ from the file");
  return 0;
}
