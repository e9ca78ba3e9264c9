// The hash-chain index must answer with real matches, as long as the suffix array's where
// its chains are short, never shorter than the current alignment's, and stay inside the
// old bytes whatever their size.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "diff/suffix_diff.h"
#include "engine_test_support.h"

namespace ixo::engine {
namespace {

const unsigned char* Bytes(const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// A real match of `len` bytes of `target` at `pos` in `old`.
void ExpectMatch(const std::string& old, const std::string& target, int64_t pos, int64_t len) {
  ASSERT_GE(pos, 0);
  ASSERT_LE(pos + len, static_cast<int64_t>(old.size()));
  ASSERT_LE(len, static_cast<int64_t>(target.size()));
  ASSERT_EQ(old.compare(static_cast<size_t>(pos), static_cast<size_t>(len), target, 0, static_cast<size_t>(len)), 0);
}

TEST(HashIndex, FindsTheSuffixArraysLongestWhereChainsAreShort) {
  std::mt19937 rng(99);
  // Random bytes with one 2 KB run in four places, edited in the middle: every 8-byte
  // string occurs at most four times, so the chains hold every candidate.
  std::string old = testing::RandomBytes(rng, 200000);
  const std::string common = old.substr(1000, 2000);
  for (size_t at : {50000u, 90001u, 140002u}) {
    old.replace(at, common.size(), common);
    old[at + 1000] ^= 0x21;
  }
  const OldIndex sa(Bytes(old), old.size());
  const HashIndex hash(Bytes(old), old.size());
  for (int i = 0; i < 600; ++i) {
    const size_t at = rng() % (old.size() - 400);
    std::string target = old.substr(at, 8 + rng() % 300);
    if (i % 3 == 0) target[target.size() / 2] ^= 0x5a;  // a match that stops short
    if (i % 7 == 0) target = testing::RandomBytes(rng, 40);  // most likely no match
    const int64_t n = static_cast<int64_t>(target.size());
    int64_t saPos = 0;
    const int64_t saLen = sa.Longest(Bytes(target), n, &saPos);
    for (const int64_t near : {static_cast<int64_t>(rng() % old.size()), int64_t{-5}}) {
      int64_t pos = -1;
      const int64_t len = hash.Longest(Bytes(target), n, &pos, near);
      ExpectMatch(old, target, pos, len);
      // Shorter matches than 8 bytes are found only at the alignment.
      if (saLen >= 8) {
        EXPECT_EQ(len, saLen) << "target from " << at << ", " << n << " bytes";
      } else {
        EXPECT_LE(len, saLen);
      }
    }
    if (saLen >= 8) {
      EXPECT_TRUE(hash.MayOccur(Bytes(target), n));
    }
  }
}

// Sampled, the index holds about one string in 16, chosen by content: a run copied from the
// old bytes is found from its first indexed string on, through to its end.
TEST(HashIndex, SampledFindsACopiedRunFromItsFirstIndexedString) {
  std::mt19937 rng(7);
  const std::string old = testing::RandomBytes(rng, 100000);
  const HashIndex hash(Bytes(old), old.size(), 4);
  ASSERT_TRUE(hash.sampled());
  int64_t indexed = 0;
  for (size_t p = 0; p + 8 <= old.size(); ++p) indexed += hash.MayOccur(Bytes(old) + p, 8);
  EXPECT_GT(indexed, static_cast<int64_t>(old.size() / 32));
  EXPECT_LT(indexed, static_cast<int64_t>(old.size() / 8));
  for (int i = 0; i < 300; ++i) {
    const int64_t at = static_cast<int64_t>(rng() % (old.size() - 300));
    const std::string run = old.substr(static_cast<size_t>(at), 200);
    int64_t j = 0;
    while (j + 8 <= 200 && !hash.MayOccur(Bytes(run) + j, 200 - j)) ++j;
    ASSERT_LE(j + 8, 200) << "no indexed string in a run of 200 bytes";
    int64_t pos = -1;
    EXPECT_EQ(hash.Longest(Bytes(run) + j, 200 - j, &pos, -1), 200 - j);
    EXPECT_EQ(pos, at + j);
  }
}

TEST(HashIndex, RepetitiveOldStillGivesRealMatchesNoShorterThanTheAlignment) {
  // Zeros and one short pattern over and over: chains far longer than a search follows.
  std::string old(100000, '\0');
  for (size_t at = 30000; at + 6 < 80000; at += 6) old.replace(at, 6, "abcabd");
  old += "the end";
  const HashIndex hash(Bytes(old), old.size());
  std::mt19937 rng(5);
  for (int i = 0; i < 300; ++i) {
    const size_t at = rng() % (old.size() - 100);
    std::string target = old.substr(at, 20 + rng() % 80);
    if (i % 2 == 0) target += "xyz";
    const int64_t n = static_cast<int64_t>(target.size());
    const int64_t near = static_cast<int64_t>(rng() % old.size());
    int64_t pos = -1;
    const int64_t len = hash.Longest(Bytes(target), n, &pos, near);
    ExpectMatch(old, target, pos, len);
    int64_t nearLen = 0;
    while (near + nearLen < static_cast<int64_t>(old.size()) && nearLen < n && old[near + nearLen] == target[nearLen]) {
      ++nearLen;
    }
    EXPECT_GE(len, nearLen);
  }
  // A long run is measured up to the cap, not to its end.
  const std::string zeros(20000, '\0');
  int64_t pos = -1;
  const int64_t len = hash.Longest(Bytes(zeros), static_cast<int64_t>(zeros.size()), &pos, 90000);
  ExpectMatch(old, zeros, pos, len);
  EXPECT_EQ(len, static_cast<int64_t>(kPartOverlap));
}

TEST(HashIndex, TinyOldAndTargetsStayInBounds) {
  const std::string target = "abcdefghij";
  for (size_t size = 0; size <= 12; ++size) {
    SCOPED_TRACE(size);
    const std::string old = target.substr(0, std::min(size, target.size())) + std::string(size > 10 ? size - 10 : 0, 'z');
    const std::vector<unsigned char> exact(old.begin(), old.end());  // no terminator to read past
    const HashIndex hash(exact.data(), exact.size());
    for (int64_t n : {1, 7, 8, 10}) {
      for (int64_t near : {int64_t{-1}, int64_t{0}, static_cast<int64_t>(size)}) {
        int64_t pos = -1;
        const int64_t len = hash.Longest(Bytes(target), n, &pos, near);
        ExpectMatch(old, target, pos, len);
        if (near == 0) {
          EXPECT_EQ(len, std::min<int64_t>(n, std::min<int64_t>(static_cast<int64_t>(size), 10)));
        }
      }
    }
  }
}

}  // namespace
}  // namespace ixo::engine
