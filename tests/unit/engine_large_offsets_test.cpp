// Offsets past 4 GiB, without multi-GiB I/O: the old file is generated on the fly, and
// the delta reads a window of it beyond 5 GiB. Catches 32-bit truncation of positions
// (the DLL is a 32-bit process).
#include <gtest/gtest.h>

#include <cstring>

#include "apply/stream_decoder.h"
#include "diff/suffix_diff.h"
#include "engine_test_support.h"

namespace ixo::engine {
namespace {

using testing::BytesFile;
using testing::StringSink;

constexpr uint64_t kOldSize = 6ull << 30;
constexpr uint64_t kWindowStart = (5ull << 30) + 12345;
constexpr size_t kWindow = 64 << 10;

unsigned char GeneratedByte(uint64_t offset) {
  return static_cast<unsigned char>((offset * 2654435761ull) >> 13 ^ (offset >> 32));
}

class GeneratedFile : public InputFile {
 public:
  uint64_t Size() const override { return kOldSize; }
  FsError ReadAt(uint64_t offset, void* dst, size_t n) override {
    if (offset > kOldSize || n > kOldSize - offset) return FsError::kIoError;
    auto* p = static_cast<unsigned char*>(dst);
    for (size_t i = 0; i < n; ++i) p[i] = GeneratedByte(offset + i);
    return FsError::kOk;
  }
};

TEST(EngineLargeOffsets, SegmentReadsAWindowBeyondFiveGiB) {
  std::string window(kWindow, '\0');
  for (size_t i = 0; i < kWindow; ++i) window[i] = static_cast<char>(GeneratedByte(kWindowStart + i));
  std::string target = window.substr(1000, 30000) + "something new" + window.substr(40000);
  target[20000] ^= 0x40;
  const auto* w = reinterpret_cast<const unsigned char*>(window.data());
  RawStreams raw;
  DiffPiece(OldIndex(w, window.size()), kWindowStart, reinterpret_cast<const unsigned char*>(target.data()),
            target.size(), &raw);
  const std::string block = testing::BlockOf(1, raw);
  ASSERT_LT(block.size(), 2000u) << "the target is mostly the window: the delta must find it";

  GeneratedFile old;
  BytesFile patch(block);
  StringSink sink;
  PayloadReader reader(patch, 0, block.size(), 1);
  ASSERT_EQ(reader.Next(&old, target.size(), &sink), DecodeResult::kOk);
  EXPECT_EQ(reader.Finish(), DecodeResult::kOk);
  EXPECT_TRUE(sink.out == target);

  // The same segment against an old file 4 GiB shorter must not wrap around into bytes
  // that happen to exist: it reads past the end and is rejected.
  class Short : public GeneratedFile {
   public:
    uint64_t Size() const override { return kOldSize - (4ull << 30); }
  } shortOld;
  StringSink rejected;
  PayloadReader again(patch, 0, block.size(), 1);
  EXPECT_EQ(again.Next(&shortOld, target.size(), &rejected), DecodeResult::kCorrupt);
}

}  // namespace
}  // namespace ixo::engine
