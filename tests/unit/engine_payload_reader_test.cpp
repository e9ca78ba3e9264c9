// The payload reader serves the old bytes of short adds from a window it reads ahead. The
// deltas here jump back and forth over the old file, straddle the window's end, take a run
// longer than the window and end at the old file's last byte; each record reads another
// old file, so a window left over from the one before would show as wrong bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "apply/stream_decoder.h"
#include "diff/suffix_diff.h"
#include "engine_test_support.h"

namespace ixo::engine {
namespace {

using testing::BytesFile;
using testing::StringSink;

// Old bytes made on the fly, counting the reads.
class GeneratedFile : public InputFile {
 public:
  GeneratedFile(uint64_t size, uint64_t seed) : size_(size), seed_(seed) {}
  uint64_t Size() const override { return size_; }
  FsError ReadAt(uint64_t offset, void* dst, size_t n) override {
    ++reads;
    if (offset > size_ || n > size_ - offset) return FsError::kIoError;
    auto* p = static_cast<unsigned char*>(dst);
    for (size_t i = 0; i < n; ++i) p[i] = Byte(offset + i);
    return FsError::kOk;
  }
  unsigned char Byte(uint64_t offset) const {
    return static_cast<unsigned char>(((offset + seed_) * 2654435761ull) >> 13 ^ (offset * seed_ >> 7));
  }
  std::string All() const {
    std::string s(size_, '\0');
    for (uint64_t i = 0; i < size_; ++i) s[i] = static_cast<char>(Byte(i));
    return s;
  }
  int reads = 0;

 private:
  uint64_t size_, seed_;
};

// Slices of `old` ([begin, length)), each with one byte changed in its middle so that it
// becomes an add, joined by a few new bytes.
std::string Rearranged(const std::string& old, const std::vector<std::pair<size_t, size_t>>& slices) {
  std::string target;
  for (const auto& [begin, length] : slices) {
    std::string s = old.substr(begin, length);
    s[s.size() / 2] ^= 0x5A;
    target += s + "~new~";
  }
  return target;
}

TEST(PayloadReader, AddsReadTheirOldBytesWhereverTheyJump) {
  constexpr size_t kOld = 1 << 20;
  GeneratedFile first(kOld, 3), second(kOld, 11);
  const std::string oldFirst = first.All(), oldSecond = second.All();
  std::mt19937 rng(7);
  std::vector<std::pair<size_t, size_t>> slices = {
      {500000, 300},         {1000, 200},  // back by almost the whole file
      {1300, 400},                         // forward inside what was just read
      {65400, 600},                        // across a 64 KiB boundary
      {200000, 150000},                    // longer than any window
      {199000, 2000},                      // back into it
      {kOld - 700, 700},                   // the old file's last bytes
  };
  for (int i = 0; i < 60; ++i) slices.push_back({rng() % (kOld - 5000), 100 + rng() % 3000});
  const std::string targetFirst = Rearranged(oldFirst, slices);
  std::reverse(slices.begin(), slices.end());
  const std::string targetSecond = Rearranged(oldSecond, slices);

  RawStreams raw;
  for (const auto& [old, target] : {std::pair{&oldFirst, &targetFirst}, std::pair{&oldSecond, &targetSecond}}) {
    DiffPiece(OldIndex(reinterpret_cast<const unsigned char*>(old->data()), old->size()), 0,
              reinterpret_cast<const unsigned char*>(target->data()), target->size(), &raw);
  }
  BytesFile patch(testing::BlockOf(2, raw));
  PayloadReader reader(patch, 0, patch.Size(), 1);
  StringSink outFirst, outSecond;
  ASSERT_EQ(reader.Next(&first, targetFirst.size(), &outFirst), DecodeResult::kOk);
  ASSERT_EQ(reader.Next(&second, targetSecond.size(), &outSecond), DecodeResult::kOk);
  EXPECT_EQ(reader.Finish(), DecodeResult::kOk);
  EXPECT_TRUE(outFirst.out == targetFirst);
  EXPECT_TRUE(outSecond.out == targetSecond);
  // Each slice is two adds around its changed byte: the window serves the second.
  EXPECT_LT(first.reads, static_cast<int>(slices.size()) * 2);
}

}  // namespace
}  // namespace ixo::engine
