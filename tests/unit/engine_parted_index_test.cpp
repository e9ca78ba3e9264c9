// An old file indexed in parts must find what one index of the whole finds: matches inside
// a part, matches across a seam, and a delta that applies to the same bytes.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "apply/stream_decoder.h"
#include "diff/suffix_diff.h"
#include "engine_test_support.h"

namespace ixo::engine {
namespace {

using testing::BytesFile;
using testing::StringSink;

struct Parts {
  std::vector<std::unique_ptr<HashIndex>> owned;
  std::unique_ptr<PartedIndex> index;
};

Parts IndexInParts(const std::string& old, size_t partSize) {
  Parts p;
  const auto* data = reinterpret_cast<const unsigned char*>(old.data());
  std::vector<PartedIndex::Part> parts;
  for (size_t at = 0; at < old.size(); at += partSize) {
    p.owned.push_back(std::make_unique<HashIndex>(data + at, std::min(partSize + kPartOverlap, old.size() - at)));
    parts.push_back({p.owned.back().get(), static_cast<int64_t>(at)});
  }
  p.index = std::make_unique<PartedIndex>(data, static_cast<int64_t>(old.size()), std::move(parts));
  return p;
}

// Random bytes, and the same 3 KB of "code" repeated at several places with small edits,
// so that a search has candidates in more than one part.
std::string OldBytes() {
  std::mt19937 rng(4242);
  std::string old = testing::RandomBytes(rng, 150000);
  const std::string common = old.substr(5000, 3000);
  for (size_t at : {40000u, 70001u, 99999u, 130000u}) {
    old.replace(at, common.size(), common);
    old[at + 1500] ^= 0x11;
  }
  return old;
}

const size_t kPartSizes[] = {150000, 65536, 10000, 4097};

TEST(PartedIndex, FindsWhatTheWholeIndexFinds) {
  const std::string old = OldBytes();
  const auto* data = reinterpret_cast<const unsigned char*>(old.data());
  const OldIndex whole(data, old.size());
  // A part far from the current alignment is asked only for a match longer than the best
  // so far by what a jump that far must gain: here at most 2 bytes per bit of 150000 / 4096.
  const int64_t farExtra = 2 * 6;
  std::mt19937 rng(7);
  for (size_t partSize : kPartSizes) {
    SCOPED_TRACE(partSize);
    const Parts parts = IndexInParts(old, partSize);
    for (int i = 0; i < 400; ++i) {
      const size_t at = rng() % (old.size() - 300);
      std::string target = old.substr(at, 40 + rng() % 250);
      if (i % 3 == 0) target[target.size() / 2] ^= 0x5a;  // a match that stops short
      const auto* t = reinterpret_cast<const unsigned char*>(target.data());
      const int64_t n = static_cast<int64_t>(target.size());
      int64_t wholePos = 0;
      const int64_t wholeLen = whole.Longest(t, n, &wholePos);
      ASSERT_TRUE(parts.index->MayOccur(t, n));
      // Near where the target came from, and anywhere.
      for (const int64_t near : {static_cast<int64_t>(at), static_cast<int64_t>(rng() % old.size())}) {
        int64_t pos = 0;
        const int64_t len = parts.index->Longest(t, n, &pos, near);
        // A real match; as long as the whole index's across a seam too (the overlap).
        ASSERT_LE(pos + len, static_cast<int64_t>(old.size()));
        ASSERT_EQ(old.compare(static_cast<size_t>(pos), static_cast<size_t>(len), target, 0, static_cast<size_t>(len)),
                  0);
        if (near == static_cast<int64_t>(at)) {
          EXPECT_EQ(len, wholeLen) << "target from " << at << ", " << n << " bytes";
        } else {
          EXPECT_GE(len + farExtra, wholeLen) << "target from " << at << ", " << n << " bytes, near " << near;
        }
      }
    }
  }
}

TEST(PartedIndex, DeltaAppliesAndCostsNoMoreThanOneIndex) {
  const std::string old = OldBytes();
  const auto* data = reinterpret_cast<const unsigned char*>(old.data());
  std::mt19937 rng(11);
  // Blocks of the old file moved about, with a few edits and new bytes between them.
  std::string target;
  for (size_t from : {120000u, 3000u, 64000u, 9990u, 100500u}) {
    target += old.substr(from, 20000);
    target[target.size() - 7000] ^= 0x21;
    target += testing::RandomBytes(rng, 50);
  }
  const auto* t = reinterpret_cast<const unsigned char*>(target.data());
  RawStreams wholeRaw;
  DiffPiece(OldIndex(data, old.size()), 0, t, target.size(), &wholeRaw);
  const size_t wholeSize = testing::BlockOf(1, wholeRaw).size();
  for (size_t partSize : kPartSizes) {
    SCOPED_TRACE(partSize);
    const Parts parts = IndexInParts(old, partSize);
    RawStreams raw;
    DiffPiece(*parts.index, 0, t, target.size(), &raw);
    const std::string block = testing::BlockOf(1, raw);
    EXPECT_LE(block.size(), wholeSize + 64);

    BytesFile oldFile(old), patch(block);
    StringSink sink;
    PayloadReader reader(patch, 0, block.size(), 1);
    ASSERT_EQ(reader.Next(&oldFile, target.size(), &sink), DecodeResult::kOk);
    EXPECT_EQ(reader.Finish(), DecodeResult::kOk);
    EXPECT_TRUE(sink.out == target);
  }
}

}  // namespace
}  // namespace ixo::engine
