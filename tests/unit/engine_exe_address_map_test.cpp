// The executable stage's address map: F is a bijection of the 32-bit offsets whatever the
// ranges, and the serialized ranges are read back exactly or refused.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "exe/address_map.h"
#include "format/delta_format.h"

namespace ixo::engine {
namespace {

// The largest 32-bit offset; adding it to an offset wraps around to that offset minus one.
constexpr uint32_t kTop = UINT32_MAX;

struct MapCase {
  const char* why;
  std::vector<AlignedRange> ranges;
};

// The maps include ranges touching 0 and the 2^32 end, adjacent and swapped ranges, and one range
// covering all offsets but one.
const MapCase kMaps[] = {
    {"no range: F is the identity", {}},
    {"one range moved up", {{100, 200, 50}}},
    {"one range moved down", {{200, 100, 50}}},
    {"ranges swapped", {{0, 1000, 100}, {1000, 0, 100}}},
    {"range at 0 and a range ending at 2^32", {{0, 16, 16}, {kTop - 99, 1000, 100}}},
    {"old range ending at 2^32", {{5, kTop - 9, 10}, {40, 0, 3}}},
    {"adjacent ranges", {{10, 30, 10}, {20, 10, 10}, {30, 20, 10}}},
    {"a range of all but one offset", {{0, 1, kTop}}},
};

// Offsets worth checking for a map: the ends of the space and both sides of every border.
std::vector<uint32_t> Probes(const std::vector<AlignedRange>& ranges) {
  // Fixed probes at both ends of the space and on either side of 2^31.
  std::vector<uint32_t> v = {0, 1, 2, 7, 0x7FFFFFFF, 0x80000000, kTop - 1, kTop};
  for (const AlignedRange& r : ranges) {
    for (uint32_t base : {r.newStart, r.oldStart, r.newStart + r.length, r.oldStart + r.length}) {
      // Adding kTop wraps around to base - 1, so each border is probed at itself, just after it
      // and just before it. For example, base 100 gives 100, 101 and 99.
      for (uint32_t d : {0u, 1u, kTop}) v.push_back(base + d);
    }
  }
  return v;
}

TEST(ExeAddressMap, IsABijectionOnEveryBorder) {
  for (const MapCase& c : kMaps) {
    SCOPED_TRACE(c.why);
    const std::optional<AddressMap> map = AddressMap::Make(c.ranges);
    ASSERT_TRUE(map);
    for (uint32_t x : Probes(c.ranges)) {
      // Both compositions must be the identity, which proves that Forward and Backward are inverse
      // bijections on the probes.
      EXPECT_EQ(map->Backward(map->Forward(x)), x) << x;
      EXPECT_EQ(map->Forward(map->Backward(x)), x) << x;
    }
    for (const AlignedRange& r : c.ranges) {
      // Forward maps a new offset to an old one: the first and last offsets of each new range land
      // on the first and last of its old range.
      EXPECT_EQ(map->Forward(r.newStart), r.oldStart);
      EXPECT_EQ(map->Forward(r.newStart + r.length - 1), r.oldStart + r.length - 1);
    }
  }
}

TEST(ExeAddressMap, UnmatchedOffsetsKeepTheirOrder) {
  // New [100, 150) -> old [200, 250): new 99 is the 99th unmatched and new 150 the 100th;
  // on the old side the 100th unmatched offset is 100 and the 200th is 250.
  const std::optional<AddressMap> map = AddressMap::Make({{100, 200, 50}});
  ASSERT_TRUE(map);
  EXPECT_EQ(map->Forward(99), 99u);
  EXPECT_EQ(map->Forward(150), 100u);
  // New 249 is unmatched offset 199, counting from 0 (249 minus the 50 matched). Old 199 is also
  // unmatched offset 199, the last before the old range at 200.
  EXPECT_EQ(map->Forward(249), 199u);
  // From 250 on, both sides have skipped exactly 50 matched offsets, so F is the identity there.
  EXPECT_EQ(map->Forward(250), 250u);
  EXPECT_EQ(map->Forward(kTop), kTop);
}

TEST(ExeAddressMap, RandomMapsAreBijections) {
  // A fixed seed, so every round can be replayed.
  const unsigned seed = 1022;
  std::mt19937 rng(seed);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("seed 1022, round " + std::to_string(round));
    // Disjoint on both sides: cut [0, span) into pieces, then shuffle their old places.
    const uint32_t span = 1 + rng() % (round % 2 ? 1000 : kTop);
    std::vector<uint32_t> cuts = {0, span};
    for (int i = rng() % 12; i > 0; --i) cuts.push_back(rng() % span);
    std::sort(cuts.begin(), cuts.end());
    // Sorted and without duplicates, and always holding 0 and span, the cuts tile [0, span) into
    // pieces of positive length.
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    std::vector<AlignedRange> pieces;
    // Each piece starts with oldStart equal to newStart, always below kTop, so kTop can mark a
    // piece as taken.
    for (size_t i = 0; i + 1 < cuts.size(); ++i) pieces.push_back({cuts[i], cuts[i], cuts[i + 1] - cuts[i]});
    std::vector<uint32_t> lengths;
    for (const AlignedRange& p : pieces) lengths.push_back(p.length);
    std::shuffle(lengths.begin(), lengths.end(), rng);
    std::vector<AlignedRange> ranges;
    uint32_t oldAt = 0;
    // The i-th shuffled length takes the next old place, at oldAt. find_if always finds a piece
    // because the lengths are a permutation of the pieces' lengths. Odd positions are dropped but
    // still advance oldAt, which leaves gaps on the old side, while both sides stay disjoint.
    for (size_t i = 0; i < pieces.size(); ++i) {
      // The i-th new piece goes to an old place of the same length; every other one is dropped.
      const auto it = std::find_if(pieces.begin(), pieces.end(), [&](const AlignedRange& p) {
        return p.length == lengths[i] && p.oldStart != kTop;
      });
      if (i % 2 == 0) ranges.push_back({it->newStart, oldAt, it->length});
      oldAt += lengths[i];
      it->oldStart = kTop;
    }
    const std::optional<AddressMap> map = AddressMap::Make(ranges);
    ASSERT_TRUE(map);
    std::vector<uint32_t> probes = Probes(ranges);
    // Fifty random offsets are added to the border probes.
    for (int i = 0; i < 50; ++i) probes.push_back(static_cast<uint32_t>(rng()));
    for (uint32_t x : probes) {
      ASSERT_EQ(map->Backward(map->Forward(x)), x) << x;
      ASSERT_EQ(map->Forward(map->Backward(x)), x) << x;
    }
  }
}

TEST(ExeAddressMap, RefusesRangesThatAreNoAlignment) {
  // Each case breaks one condition. For example, old start kTop - 1 with length 3 ends one offset
  // past 2^32.
  const MapCase cases[] = {
      {"empty range", {{10, 10, 0}}},
      {"overlap on the new side", {{10, 100, 20}, {29, 200, 5}}},
      {"overlap on the old side", {{10, 100, 20}, {50, 119, 5}}},
      {"same old start", {{10, 100, 1}, {50, 100, 1}}},
      {"new side runs past 2^32", {{kTop, 0, 2}}},
      {"old side runs past 2^32", {{0, kTop - 1, 3}}},
      {"every offset matched", {{0, 1, kTop}, {kTop, 0, 1}}},
  };
  for (const MapCase& c : cases) EXPECT_FALSE(AddressMap::Make(c.ranges)) << c.why;
}

// Concatenates varint encodings to hand-build serialized alignments.
std::string Varints(std::initializer_list<uint64_t> values) {
  std::string s;
  for (uint64_t v : values) PutVarint(&s, v);
  return s;
}

std::optional<AddressMap> Decode(const std::string& s, uint64_t oldSize, uint64_t newSize,
                                 int64_t* tailShift = nullptr) {
  // Absorbs the tail shift when the caller does not ask for it.
  int64_t unused = 0;
  return DecodeAlignment(reinterpret_cast<const unsigned char*>(s.data()), s.size(), oldSize, newSize,
                         tailShift ? tailShift : &unused);
}

TEST(ExeAddressMap, SerializedRangesReadBack) {
  // New starts ascend while old starts do not. The last range, 999 plus length 1, ends at 1000 on
  // both sides.
  const std::vector<AlignedRange> ranges = {{0, 500, 10}, {10, 0, 100}, {400, 300, 50}, {999, 999, 1}};
  const std::optional<AddressMap> map = AddressMap::Make(ranges);
  ASSERT_TRUE(map);
  const std::string bytes = EncodeAlignment(*map, -4096);
  int64_t tailShift = 0;
  const std::optional<AddressMap> back = Decode(bytes, 1000, 1000, &tailShift);
  ASSERT_TRUE(back);
  EXPECT_EQ(tailShift, -4096);
  // The ranges read back in the order they were given, which is ascending by new start.
  ASSERT_EQ(back->ranges().size(), ranges.size());
  for (size_t i = 0; i < ranges.size(); ++i) {
    EXPECT_EQ(back->ranges()[i].newStart, ranges[i].newStart);
    EXPECT_EQ(back->ranges()[i].oldStart, ranges[i].oldStart);
    EXPECT_EQ(back->ranges()[i].length, ranges[i].length);
  }
  // The last range ends exactly at both file ends; one byte less on either side is refused.
  EXPECT_FALSE(Decode(bytes, 999, 1000));
  EXPECT_FALSE(Decode(bytes, 1000, 999));
  EXPECT_TRUE(Decode(Varints({0, 0}), 0, 0)) << "no range at all";
}

TEST(ExeAddressMap, RefusesMalformedSerializedRanges) {
  struct Bad {
    const char* why;
    std::string bytes;
  };
  // The layout these cases build is: tail shift, range count, then for each range a new-side gap,
  // a zigzag old-start offset and a length. In the overlap case, the first old range ends at 10 +
  // 20 = 30, and 30 - 21 = 9 falls inside [10, 30).
  const Bad cases[] = {
      {"nothing", ""},
      {"count larger than the bytes", Varints({0, 2, 0, 0, 5})},
      {"count beyond the limit", Varints({0, kMaxAlignedRanges + 1})},
      {"truncated range", Varints({0, 1, 0, 0})},
      {"trailing byte", Varints({0, 1, 0, 0, 5, 0})},
      {"empty range", Varints({0, 1, 0, 0, 0})},
      {"new side past the file", Varints({0, 1, 90, 0, 11})},
      {"old side past the file", Varints({0, 1, 0, ZigZag(95), 6})},
      {"old start in front of 0", Varints({0, 1, 0, ZigZag(-1), 5})},
      {"overlap on the old side", Varints({0, 2, 0, ZigZag(10), 20, 0, ZigZag(-21), 5})},
      {"varint beyond 64 bits", std::string(10, '\xFF') + '\x01'},
      {"tail shift of 2^32", Varints({ZigZag(int64_t{1} << 32), 0})},
      {"old start far in front of 0", Varints({0, 1, 0, ZigZag(INT64_MIN), 5})},
      {"gap beyond 2^64 - 1 worth of file", Varints({0, 1, UINT64_MAX, 0, 1})},
  };
  // Every case is decoded against files of 100 bytes on both sides.
  for (const Bad& c : cases) EXPECT_FALSE(Decode(c.bytes, 100, 100)) << c.why;
  // With no range at all, an old file of 2^32 bytes is still refused, because its offsets would
  // not fit in 32 bits.
  EXPECT_FALSE(Decode(Varints({0, 0}), uint64_t{1} << 32, 0)) << "an old file of 4 GiB";
}

}  // namespace
}  // namespace ixo::engine
