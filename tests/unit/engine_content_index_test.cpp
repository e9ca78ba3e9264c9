// Old files by sampled content: anchors follow the bytes, not their offsets, and the
// candidate is the file that shares most of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "diff/content_index.h"

namespace ixo::engine {
namespace {

std::string Random(unsigned seed, size_t n) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

std::vector<uint64_t> Anchors(const std::string& s, unsigned bits = 5) {
  return ContentAnchors(reinterpret_cast<const unsigned char*>(s.data()), s.size(), bits);
}

size_t Shared(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  std::vector<uint64_t> both;
  std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
  return both.size();
}

TEST(ContentIndex, AnchorsFollowTheBytesWhereverTheySit) {
  const std::string body = Random(1, 100000);
  const std::vector<uint64_t> plain = Anchors(body);
  EXPECT_GT(plain.size(), 100000u / 32 / 2);
  EXPECT_LT(plain.size(), 100000u / 32 * 2);
  // Moved behind a prefix, or with an insertion in the middle: all but the anchors of the
  // 64 bytes at each seam stay.
  EXPECT_GE(Shared(plain, Anchors(Random(2, 777) + body)), plain.size() - 4);
  std::string edited = body;
  edited.insert(50000, "an insertion of a few bytes");
  EXPECT_GE(Shared(plain, Anchors(edited)), plain.size() - 6);
  EXPECT_LE(Shared(plain, Anchors(Random(3, 100000))), 1u);
  // Too short for one window; a run of one byte gives at most one anchor.
  EXPECT_TRUE(Anchors(body.substr(0, 63)).empty());
  EXPECT_LE(Anchors(std::string(50000, 'x')).size(), 1u);
}

TEST(ContentIndex, AnchorBitsKeepTheIndexBounded) {
  EXPECT_EQ(AnchorBits(0), 5u);
  EXPECT_EQ(AnchorBits(100u << 20, 4u << 20), 5u);
  EXPECT_EQ(AnchorBits(1ull << 30, 4u << 20), 8u);
  EXPECT_EQ(AnchorBits(~0ull, 1), 32u);
}

TEST(ContentIndex, BestIsTheFileSharingMost) {
  const std::string a = Random(10, 40000), b = Random(11, 40000), boiler = Random(12, 4000);
  std::vector<std::vector<uint64_t>> files = {Anchors(a), Anchors(b), Anchors(a.substr(0, 10000))};
  // Boilerplate in front of many files: its anchors are everywhere and do not vote.
  for (unsigned i = 0; i < 70; ++i) files.push_back(Anchors(boiler + Random(100 + i, 500)));
  const ContentIndex index(files);

  std::string b2 = b.substr(0, 20000) + "edited" + b.substr(20000);
  EXPECT_EQ(index.Best(Anchors(b2)), std::optional<uint32_t>(1));
  EXPECT_EQ(index.Best(Anchors(a.substr(5000, 30000))), std::optional<uint32_t>(0)) << "a part of a";
  EXPECT_EQ(index.Best(Anchors(a.substr(0, 8000))), std::optional<uint32_t>(0)) << "a tie goes to the lowest id";
  EXPECT_EQ(index.Best(Anchors(Random(13, 30000))), std::nullopt);
  EXPECT_EQ(index.Best(Anchors(boiler + Random(14, 300))), std::nullopt) << "boilerplate alone";
  const std::vector<uint64_t> mostlyNew = Anchors(Random(15, 40000) + b.substr(0, 2000));
  EXPECT_EQ(index.Best(mostlyNew, mostlyNew.size() / 4), std::nullopt) << "below the share asked for";
  EXPECT_EQ(index.Best(mostlyNew), std::optional<uint32_t>(1));
}

}  // namespace
}  // namespace ixo::engine
