// The executable stage: the layout of PE and ELF images (hostile headers included), the
// reference sites, the exact round trip of projection (whole and streamed in any pieces),
// and its point: after code moved, the projected operands equal the old file's.
#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "exe/exe_stage.h"
#include "exe/image_layout.h"
#include "exe/parallel_unprojector.h"
#include "exe/projection.h"
#include "exe/reference_sites.h"
#include "synthetic_image.h"

namespace ixo::engine {
namespace {

using test::Bytes;
using test::MakeImage;

const ImageKind kKinds[] = {ImageKind::kPe32, ImageKind::kPe64, ImageKind::kElf32, ImageKind::kElf64};

const char* KindName(ImageKind k) {
  switch (k) {
    case ImageKind::kPe32: return "PE32";
    case ImageKind::kPe64: return "PE32+";
    case ImageKind::kElf32: return "ELF32";
    case ImageKind::kElf64: return "ELF64";
  }
  return "?";
}

std::optional<ImageLayout> Parse(const Bytes& b) { return ParseImage(b.data(), b.size(), b.size()); }

TEST(ExeImageLayout, FindsTheCodeOfEachKind) {
  for (ImageKind kind : kKinds) {
    SCOPED_TRACE(KindName(kind));
    const Bytes image = MakeImage(kind, Bytes(300, 0x90), Bytes(100, 1));
    const std::optional<ImageLayout> layout = Parse(image);
    ASSERT_TRUE(layout);
    EXPECT_EQ(layout->kind, kind);
    ASSERT_EQ(layout->code.size(), 1u);
    EXPECT_EQ(layout->code[0].begin, test::CodeOffset(kind));
    EXPECT_EQ(layout->code[0].end, test::CodeOffset(kind) + 300);
    EXPECT_LE(layout->headerEnd, layout->code[0].begin);
  }
}

// Header edits on a synthetic image, each with the layout it must give.
struct LayoutCase {
  const char* why;
  ImageKind kind;
  void (*edit)(Bytes&);
  bool image;
  uint32_t begin, end;  // the one code range, when image
};

const LayoutCase kLayoutCases[] = {
    {"PE section running past the file is clamped", ImageKind::kPe32,
     [](Bytes& b) { StoreLE32(&b[test::kSectionTable + 16], 0x7FFFFFFF); }, true, 0x200, 0x200 + 300 + 100},
    {"PE section over the headers starts behind the section table", ImageKind::kPe32,
     [](Bytes& b) { StoreLE32(&b[test::kSectionTable + 20], 0); StoreLE32(&b[test::kSectionTable + 16], 0x300); },
     true, test::kSectionTable + 40, 0x300},
    {"PE section that is data only", ImageKind::kPe32,
     [](Bytes& b) { StoreLE32(&b[test::kSectionTable + 36], 0x40000040); }, false, 0, 0},
    {"PE section wholly behind the file", ImageKind::kPe32,
     [](Bytes& b) { StoreLE32(&b[test::kSectionTable + 20], 0xFFFFFF00); }, false, 0, 0},
    {"PE header pointer behind the file", ImageKind::kPe32, [](Bytes& b) { StoreLE32(&b[0x3C], 0xFFFFFFF0); }, false,
     0, 0},
    {"PE with 65535 sections", ImageKind::kPe32, [](Bytes& b) { test::StoreLE16(&b[0x86], 0xFFFF); }, false, 0, 0},
    {"PE32 magic on an x86-64 machine", ImageKind::kPe64,
     [](Bytes& b) { test::StoreLE16(&b[test::kOptionalHeader], 0x10B); }, false, 0, 0},
    {"ARM PE", ImageKind::kPe32, [](Bytes& b) { test::StoreLE16(&b[0x84], 0x1C0); }, false, 0, 0},
    {"ELF program headers behind the file", ImageKind::kElf64, [](Bytes& b) { StoreLE32(&b[32], 0xFFFFFF00); }, false,
     0, 0},
    {"ELF with 0xFFFF program headers", ImageKind::kElf64, [](Bytes& b) { test::StoreLE16(&b[56], 0xFFFF); }, false,
     0, 0},
    {"ELF program header entry too small", ImageKind::kElf32, [](Bytes& b) { test::StoreLE16(&b[42], 8); }, false, 0,
     0},
    {"ELF segment without execute", ImageKind::kElf32, [](Bytes& b) { StoreLE32(&b[52 + 24], 4); }, false, 0, 0},
    {"ELF segment from offset 0 starts behind the headers", ImageKind::kElf64,
     [](Bytes& b) { StoreLE32(&b[64 + 8], 0); StoreLE32(&b[64 + 32], 0x200); }, true, 64 + 56, 0x200},
    {"big-endian ELF", ImageKind::kElf32, [](Bytes& b) { b[5] = 2; }, false, 0, 0},
    {"ELF for another machine", ImageKind::kElf64, [](Bytes& b) { test::StoreLE16(&b[18], 183); }, false, 0, 0},
};

TEST(ExeImageLayout, HostileHeaders) {
  for (const LayoutCase& c : kLayoutCases) {
    SCOPED_TRACE(c.why);
    Bytes image = MakeImage(c.kind, Bytes(300, 0x90), Bytes(100, 1));
    c.edit(image);
    const std::optional<ImageLayout> layout = Parse(image);
    ASSERT_EQ(layout.has_value(), c.image);
    if (!c.image) continue;
    ASSERT_EQ(layout->code.size(), 1u);
    EXPECT_EQ(layout->code[0].begin, c.begin);
    EXPECT_EQ(layout->code[0].end, c.end);
  }
}

TEST(ExeImageLayout, ReadsOnlyTheHeaderPrefix) {
  // Headers behind the first 64 KiB are not looked for, whatever the file holds there.
  Bytes image = MakeImage(ImageKind::kPe32, Bytes(300, 0x90), Bytes(kImageHeaderLimit * 2, 0));
  StoreLE32(&image[0x3C], kImageHeaderLimit);
  std::copy(image.begin() + 0x80, image.begin() + 0x200, image.begin() + kImageHeaderLimit);
  EXPECT_FALSE(Parse(image));
  // The prefix alone gives the same layout as the whole file.
  const Bytes whole = MakeImage(ImageKind::kElf64, Bytes(300, 0x90), Bytes(kImageHeaderLimit * 2, 0));
  const std::optional<ImageLayout> a = Parse(whole);
  const std::optional<ImageLayout> b = ParseImage(whole.data(), kImageHeaderLimit, whole.size());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->code[0].end, b->code[0].end);
  EXPECT_FALSE(ParseImage(whole.data(), whole.size(), uint64_t{1} << 32)) << "4 GiB and more is not an image";
  EXPECT_FALSE(Parse(Bytes{'M', 'Z'}));
  EXPECT_FALSE(Parse(Bytes{0x7F, 'E', 'L', 'F'}));
}

TEST(ExeReferenceSites, WhatTheScanTakes) {
  struct SiteCase {
    const char* why;
    bool x64;
    Bytes code;
    std::vector<uint32_t> sites;  // operand offsets from the start of the code
  };
  const SiteCase cases[] = {
      {"call and jmp", false, {0xE8, 1, 2, 3, 4, 0xE9, 5, 6, 7, 8}, {1, 6}},
      {"jcc", false, {0x90, 0x0F, 0x85, 1, 2, 3, 4}, {3}},
      {"the scan resumes behind the operand", false, {0xE8, 0xE8, 0xE8, 0xE8, 0xE8, 0xE8, 1, 2, 3, 4}, {1, 6}},
      {"an operand cut by the end of the code", false, {0x90, 0xE8, 1, 2, 3}, {}},
      {"RIP-relative only on x86-64", false, {0x48, 0x8B, 0x05, 1, 2, 3, 4}, {}},
      {"mov rax, [rip+x]", true, {0x48, 0x8B, 0x05, 1, 2, 3, 4}, {3}},
      {"movsd xmm0, [rip+x]", true, {0xF2, 0x0F, 0x10, 0x05, 1, 2, 3, 4}, {4}},
      {"lea r9, [rip+x]", true, {0x4C, 0x8D, 0x0D, 1, 2, 3, 4}, {3}},
      {"mov eax, [rax] is no site", true, {0x8B, 0x00, 0x90, 0x90, 0x90, 0x90, 0x90}, {}},
      {"REX then call: the call is the site", true, {0x48, 0xE8, 1, 2, 3, 4}, {2}},
      {"jcc behind a prefix", true, {0x66, 0x0F, 0x84, 1, 2, 3, 4}, {3}},
  };
  for (const SiteCase& c : cases) {
    SCOPED_TRACE(c.why);
    const ImageKind kind = c.x64 ? ImageKind::kElf64 : ImageKind::kElf32;
    const Bytes image = MakeImage(kind, c.code, {});
    const std::optional<ImageLayout> layout = Parse(image);
    ASSERT_TRUE(layout);
    std::vector<uint32_t> sites = FindSites(image.data(), image.size(), *layout);
    for (uint32_t& s : sites) s -= test::CodeOffset(kind);
    EXPECT_EQ(sites, c.sites);
  }
}

// The scans skip ahead to the next position where a site may start: never past one that
// MatchSite takes, on bytes dense with opcodes, prefixes and RIP ModRM bytes.
TEST(ExeReferenceSites, SkippingAheadMissesNoSite) {
  const unsigned char common[] = {0xE8, 0xE9, 0x0F, 0x80, 0x85, 0x66, 0xF2, 0xF3, 0x48, 0x4C,
                                  0x8B, 0x8D, 0x10, 0x05, 0x0D, 0x15, 0x3D, 0x90, 0x00, 0xFF};
  std::mt19937 rng(7);
  for (bool x64 : {false, true}) {
    Bytes code(1 << 16);
    for (unsigned char& b : code) b = rng() % 3 ? common[rng() % sizeof common] : static_cast<unsigned char>(rng());
    const size_t stop = code.size() - kSiteLookahead + 1;
    // Asked at every position behind a candidate, and as a scan asks: behind a site's operand.
    for (bool overOperands : {false, true}) {
      size_t taken = 0;
      for (size_t p = 0; p < stop;) {
        const size_t next = NextSiteCandidate(code.data(), p, stop, x64);
        ASSERT_EQ(NextSiteCandidateScalar(code.data(), p, stop, x64), next) << x64 << " from " << p;
        for (; p < next; ++p) ASSERT_EQ(MatchSite(code.data() + p, kSiteLookahead, x64), 0u) << x64 << " at " << p;
        if (p == stop) break;
        const size_t operand = MatchSite(code.data() + p, kSiteLookahead, x64);
        taken += operand != 0;
        p += overOperands && operand != 0 ? operand + 4 : 1;
      }
      EXPECT_GT(taken, 1000u) << "the bytes must hold sites to miss";
    }
    // Asked from behind the stop (a scan that just passed a site's operand), it stays put.
    EXPECT_EQ(NextSiteCandidate(code.data(), stop + 3, stop, x64), stop + 3);
    EXPECT_EQ(NextSiteCandidateScalar(code.data(), stop + 3, stop, x64), stop + 3);
  }
}

// A random alignment of two sizes: a few ranges disjoint on both sides, in shuffled order.
AddressMap RandomMap(std::mt19937& rng, uint32_t oldSize, uint32_t newSize) {
  std::vector<AlignedRange> ranges;
  uint32_t newAt = 0, oldAt = 0;
  for (int i = 0; i < 8; ++i) {
    const uint32_t gapNew = rng() % 200, gapOld = rng() % 200, length = 1 + rng() % 400;
    if (uint64_t{newAt} + gapNew + length > newSize || uint64_t{oldAt} + gapOld + length > oldSize) break;
    ranges.push_back({newAt + gapNew, oldAt + gapOld, length});
    newAt += gapNew + length;
    oldAt += gapOld + length;
  }
  // Swap two old places of equal length to make the map non-monotone.
  if (ranges.size() >= 2) {
    const uint32_t length = std::min(ranges[0].length, ranges[1].length);
    ranges[0].length = ranges[1].length = length;
    std::swap(ranges[0].oldStart, ranges[1].oldStart);
  }
  return *AddressMap::Make(ranges);
}

ReferenceProjection RandomProjection(std::mt19937& rng, uint32_t oldSize, uint32_t newSize) {
  const int64_t tailShift = int64_t{oldSize} - newSize + static_cast<int64_t>(rng() % 2001) - 1000;
  return *ReferenceProjection::Make(RandomMap(rng, oldSize, newSize), oldSize, newSize, tailShift);
}

// Small files, so that targets outside the image often shift onto image targets and take
// the other branch of the transform.
TEST(ExeProjection, OperandTransformIsInvertibleForEveryTarget) {
  std::mt19937 rng(1022);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE("seed 1022, round " + std::to_string(round));
    const uint32_t oldSize = 50 + rng() % 200, newSize = 50 + rng() % 200;
    const AddressMap alignment = RandomMap(rng, oldSize, newSize);
    // Behind the end of the new file the tail starts at once (a = N): e >= M - N.
    const int64_t tailShift = int64_t{oldSize} - newSize + rng() % 50;
    const ReferenceProjection projection = *ReferenceProjection::Make(alignment, oldSize, newSize, tailShift);
    const uint32_t image = newSize + std::max(oldSize, newSize);  // a + K
    for (uint32_t p = 0; p < newSize; p += 1 + rng() % 7) {
      // Targets from in front of 0 to well behind the image, and the far end of the space.
      for (int64_t t = -600; t < 1400; ++t) {
        const uint32_t v = static_cast<uint32_t>(t) - p - 4;
        ASSERT_EQ(projection.Unproject(p, projection.Project(p, v)), v) << "p " << p << ", target " << t;
      }
      for (uint32_t v : {0u, 1u, 0x7FFFFFFFu, 0x80000000u, UINT32_MAX}) {
        ASSERT_EQ(projection.Unproject(p, projection.Project(p, v)), v);
      }
      // A target far outside keeps its operand; targets behind the end of the file move
      // with it, keeping their distance.
      EXPECT_EQ(projection.Project(p, 0x40000000u), 0x40000000u);
      ASSERT_LT(newSize + 10, image);
      EXPECT_EQ(projection.Project(p, newSize + 10 - p - 4), projection.Project(p, newSize - p - 4) + 10);
    }
  }
}

// Code that is dense with sites and near misses, random bytes between.
Bytes BranchyCode(std::mt19937& rng, size_t n) {
  static const unsigned char kAlphabet[] = {0xE8, 0xE9, 0x0F, 0x85, 0x48, 0x8B, 0x05, 0x8D, 0x66, 0xF2, 0x10, 0x00};
  Bytes b(n);
  for (unsigned char& c : b) c = rng() % 3 ? kAlphabet[rng() % sizeof kAlphabet] : static_cast<unsigned char>(rng());
  return b;
}

TEST(ExeProjection, RoundTripIsExact) {
  std::mt19937 rng(1031);
  for (int round = 0; round < 60; ++round) {
    const ImageKind kind = kKinds[round % 4];
    SCOPED_TRACE(std::string(KindName(kind)) + ", seed 1031, round " + std::to_string(round));
    Bytes image = MakeImage(kind, BranchyCode(rng, 200 + rng() % 3000), BranchyCode(rng, rng() % 500));
    if (round % 5 == 4) image[rng() % 0x200] ^= static_cast<unsigned char>(1 + rng() % 255);  // hostile header
    const ReferenceProjection map =
        RandomProjection(rng, static_cast<uint32_t>(rng() % 5000), static_cast<uint32_t>(image.size()));
    Bytes projected = image;
    const size_t sites = ProjectReferences(projected.data(), projected.size(), map);
    if (round % 5 != 4) {
      EXPECT_GT(sites, 0u);
    }
    // The same sites are found in the projected bytes, and unprojecting gives the input back.
    if (const std::optional<ImageLayout> layout = Parse(image)) {
      EXPECT_EQ(FindSites(projected.data(), projected.size(), *layout),
                FindSites(image.data(), image.size(), *layout));
    }
    Bytes restored = projected;
    EXPECT_EQ(UnprojectReferences(restored.data(), restored.size(), map), sites);
    ASSERT_EQ(restored, image);
  }
}

// Streams `projected` through an Unprojector in pieces given by `piece(i)`.
std::string Stream(const ReferenceProjection& map, const Bytes& projected,
                   const std::function<size_t(size_t)>& piece, bool* finished) {
  testing::StringSink sink;
  Unprojector u(map, sink);
  size_t at = 0;
  for (size_t i = 0; at < projected.size(); ++i) {
    const size_t n = std::min(piece(i), projected.size() - at);
    if (!u.Put(projected.data() + at, n)) break;
    at += n;
  }
  *finished = u.Finish();
  return sink.out;
}

TEST(ExeProjection, StreamedInAnyPiecesGivesTheSameBytes) {
  std::mt19937 rng(1040);
  for (ImageKind kind : kKinds) {
    SCOPED_TRACE(KindName(kind));
    // Code on both sides of the 64 KiB header prefix, and a file smaller than it.
    for (size_t codeSize : {size_t{3000}, size_t{150000}}) {
      const Bytes image = MakeImage(kind, BranchyCode(rng, codeSize), BranchyCode(rng, 777));
      const ReferenceProjection map = RandomProjection(rng, 100000, static_cast<uint32_t>(image.size()));
      Bytes projected = image;
      ProjectReferences(projected.data(), projected.size(), map);
      const std::string expected(image.begin(), image.end());
      const std::vector<std::pair<const char*, std::function<size_t(size_t)>>> chunkings = {
          {"1 byte", [](size_t) { return size_t{1}; }},
          {"3 bytes", [](size_t) { return size_t{3}; }},
          {"7 bytes", [](size_t) { return size_t{7}; }},
          {"4093 bytes", [](size_t) { return size_t{4093}; }},
          {"65537 bytes", [](size_t) { return size_t{65537}; }},
          {"whole", [](size_t) { return SIZE_MAX; }},
          {"random", [&](size_t) { return size_t{1} + rng() % 20000; }},
      };
      for (const auto& [name, piece] : chunkings) {
        SCOPED_TRACE(name);
        bool finished = false;
        EXPECT_EQ(Stream(map, projected, piece, &finished), expected);
        EXPECT_TRUE(finished);
      }
    }
  }
}

TEST(ExeProjection, UnprojectorRefusesTheWrongSize) {
  const Bytes image = MakeImage(ImageKind::kPe32, Bytes(100, 0xE8), {});
  const AddressMap none = *AddressMap::Make({});
  testing::StringSink sink;
  const ReferenceProjection larger = *ReferenceProjection::Make(none, 0, image.size() + 1, 0);
  Unprojector shortInput(larger, sink);
  EXPECT_TRUE(shortInput.Put(image.data(), image.size()));
  EXPECT_FALSE(shortInput.Finish()) << "a byte missing";
  const ReferenceProjection smaller = *ReferenceProjection::Make(none, 0, image.size() - 1, 0);
  Unprojector longInput(smaller, sink);
  EXPECT_FALSE(longInput.Put(image.data(), image.size())) << "a byte too many";
  EXPECT_FALSE(longInput.Finish());
  const ReferenceProjection empty = *ReferenceProjection::Make(none, 0, 0, 0);
  Unprojector nothing(empty, sink);
  EXPECT_TRUE(nothing.Finish());
}

// A sink that takes `limit` bytes and then refuses, or throws, as a file system that fills
// up or a process that is killed would.
class FailingSink : public ByteSink {
 public:
  enum class Then { kRefuse, kThrow };
  FailingSink(size_t limit, Then then) : limit_(limit), then_(then) {}
  bool Put(const void* data, size_t n) override {
    if (n > limit_ - out.size()) {
      if (then_ == Then::kThrow) throw std::runtime_error("killed");
      return false;
    }
    out.append(static_cast<const char*>(data), n);
    return true;
  }
  std::string out;

 private:
  size_t limit_;
  Then then_;
};

// The unprojection on a second thread gives the same bytes, in order, and their digest, for
// any pieces and chunk sizes (small chunks make the two threads wait on each other).
TEST(ExeProjection, SecondThreadGivesTheSameBytesAndDigest) {
  std::mt19937 rng(1049);
  for (ImageKind kind : kKinds) {
    SCOPED_TRACE(KindName(kind));
    const Bytes image = MakeImage(kind, BranchyCode(rng, 150000), BranchyCode(rng, 777));
    const ReferenceProjection map = RandomProjection(rng, 100000, static_cast<uint32_t>(image.size()));
    Bytes projected = image;
    ProjectReferences(projected.data(), projected.size(), map);
    const std::string expected(image.begin(), image.end());
    for (size_t chunk : {size_t{61}, size_t{4093}, kParallelChunkSize}) {
      for (size_t piece : {size_t{1} + rng() % 100, size_t{65537}, projected.size()}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk) + ", piece " + std::to_string(piece));
        testing::StringSink sink;
        ParallelUnprojector u(map, sink, chunk);
        for (size_t at = 0; at < projected.size(); at += piece) {
          ASSERT_TRUE(u.Put(projected.data() + at, std::min(piece, projected.size() - at)));
        }
        ASSERT_TRUE(u.Finish());
        EXPECT_EQ(sink.out, expected);
        EXPECT_EQ(u.digest(), Sha256Of(image.data(), image.size()));
      }
    }
  }
}

// Every way the two threads can fail ends: no hang, no byte beyond what was given, the
// failure reported on the calling thread, an exception from the sink unwinding through it.
TEST(ExeProjection, SecondThreadStopsOnEveryFailure) {
  std::mt19937 rng(1058);
  const Bytes image = MakeImage(ImageKind::kPe64, BranchyCode(rng, 200000), {});
  const ReferenceProjection map = RandomProjection(rng, 100000, static_cast<uint32_t>(image.size()));
  Bytes projected = image;
  ProjectReferences(projected.data(), projected.size(), map);
  auto feed = [&](ParallelUnprojector& u, size_t n) {
    for (size_t at = 0; at < n; at += 1000) {
      if (!u.Put(projected.data() + at, std::min<size_t>(1000, n - at))) return false;
    }
    return true;
  };
  for (size_t limit : {size_t{0}, size_t{5000}, image.size() - 1}) {
    SCOPED_TRACE("sink full after " + std::to_string(limit));
    FailingSink refusing(limit, FailingSink::Then::kRefuse);
    ParallelUnprojector u(map, refusing, 4096);
    const bool fed = feed(u, projected.size());
    EXPECT_FALSE(fed && u.Finish());
    EXPECT_FALSE(u.Put(projected.data(), 1)) << "a failed run takes nothing more";
    EXPECT_EQ(refusing.out, std::string(image.begin(), image.begin() + static_cast<ptrdiff_t>(refusing.out.size())));

    FailingSink throwing(limit, FailingSink::Then::kThrow);
    EXPECT_THROW(
        {
          ParallelUnprojector t(map, throwing, 4096);
          if (feed(t, projected.size())) t.Finish();
        },
        std::runtime_error);
  }
  {
    SCOPED_TRACE("wrong sizes");
    testing::StringSink sink;
    ParallelUnprojector shortInput(map, sink, 4096);
    EXPECT_TRUE(feed(shortInput, projected.size() - 1));
    EXPECT_FALSE(shortInput.Finish()) << "a byte missing";
    ParallelUnprojector longInput(map, sink, 4096);
    EXPECT_TRUE(feed(longInput, projected.size()));
    EXPECT_FALSE(longInput.Put(projected.data(), 1)) << "a byte too many";
    EXPECT_FALSE(longInput.Finish());
  }
  {
    SCOPED_TRACE("given up half-way");
    testing::StringSink sink;
    ParallelUnprojector abandoned(map, sink, 4096);
    EXPECT_TRUE(feed(abandoned, projected.size() / 2));
  }
}

// The point of the stage: an old program, and the same program with bytes inserted in the
// middle of its code (every reference across the insertion adjusted by the assembler).
TEST(ExeProjection, MovedCodeProjectsOntoTheOldOperands) {
  std::mt19937 rng(2026);
  for (ImageKind kind : kKinds) {
    SCOPED_TRACE(KindName(kind));
    const test::Program oldProgram = test::RandomProgram(rng, kind, 4000, 3000);
    const test::Program newProgram = test::WithInsertion(oldProgram, 2000, 37);
    const Bytes old = oldProgram.Assemble(kind), neu = newProgram.Assemble(kind);
    const std::optional<ExeAlignment> aligned = AlignExecutables(old.data(), old.size(), neu.data(), neu.size());
    ASSERT_TRUE(aligned);
    const AddressMap* map = &aligned->map;
    Bytes projected = neu;
    ProjectReferences(projected.data(), projected.size(),
                      *ReferenceProjection::Make(*map, old.size(), neu.size(), aligned->tailShift));

    const std::optional<ImageLayout> layout = Parse(neu);
    ASSERT_TRUE(layout);
    size_t sites = 0, equalBefore = 0, equalAfter = 0;
    for (uint32_t p : FindSites(neu.data(), neu.size(), *layout)) {
      ++sites;
      const uint32_t q = map->Forward(p);
      ASSERT_LE(uint64_t{q} + 4, old.size());
      equalBefore += std::equal(neu.begin() + p, neu.begin() + p + 4, old.begin() + q);
      equalAfter += std::equal(projected.begin() + p, projected.begin() + p + 4, old.begin() + q);
    }
    // Every reference now reads as it did in the old file, but for one or two that point
    // right at the insertion, where the alignment may take a chance match of a byte or
    // two; about half did before.
    EXPECT_LE(sites - equalAfter, 2u);
    EXPECT_LT(equalBefore, sites * 3 / 4);

    ExeStageStats stats;
    const std::optional<ExeStagePlan> plan = PlanExeStage(old.data(), old.size(), neu.data(), neu.size(), &stats);
    ASSERT_TRUE(plan) << "the stage helps here and must be chosen";
    // Half the references agree only once projected: so clear a gain needs no byte diff of
    // the plain file to confirm it.
    EXPECT_TRUE(plan->sure);
    EXPECT_EQ(plan->projected, projected);
    EXPECT_EQ(stats.equalProjected, equalAfter);
  }
}

TEST(ExeProjection, PlanDeclinesWhatItCannotHelp) {
  std::mt19937 rng(7);
  const std::string text = testing::RandomBytes(rng, 5000);
  const Bytes notImage(text.begin(), text.end());
  ExeStageStats stats;
  EXPECT_FALSE(PlanExeStage(notImage.data(), notImage.size(), notImage.data(), notImage.size(), &stats));
  EXPECT_FALSE(stats.image);
  // An image whose code did not move: every operand already agrees.
  const Bytes image = test::RandomProgram(rng, ImageKind::kPe32, 500, 100).Assemble(ImageKind::kPe32);
  EXPECT_FALSE(PlanExeStage(image.data(), image.size(), image.data(), image.size(), &stats));
  EXPECT_TRUE(stats.image);
  EXPECT_EQ(stats.equalPlain, stats.equalProjected);
}

}  // namespace
}  // namespace ixo::engine
