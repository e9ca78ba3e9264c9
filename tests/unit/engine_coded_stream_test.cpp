// A coded stream decoded on the calling thread and one decoded ahead by a worker must be
// indistinguishable: the same bytes, and the same result for every read, whether the
// stream is whole, cut short, followed by stray bytes, damaged, or unreadable part way.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "apply/coded_stream.h"
#include "diff/stream_encoder.h"
#include "engine_test_support.h"
#include "format/delta_format.h"

namespace ixo::engine {
namespace {

constexpr uint64_t kOnThisThread = UINT64_MAX;
constexpr uint64_t kAhead = 0;

// Reads past `failFrom` fail.
class FailingFile : public InputFile {
 public:
  FailingFile(std::string bytes, uint64_t failFrom) : bytes_(std::move(bytes)), failFrom_(failFrom) {}
  uint64_t Size() const override { return bytes_.size(); }
  FsError ReadAt(uint64_t offset, void* dst, size_t n) override {
    if (offset > bytes_.size() || n > bytes_.size() - offset || offset + n > failFrom_) return FsError::kIoError;
    std::memcpy(dst, bytes_.data() + offset, n);
    return FsError::kOk;
  }

 private:
  std::string bytes_;
  uint64_t failFrom_;
};

// Varints first (the control stream's way of reading), then about 1.5 MiB of bytes that
// LZMA2 packs to a few hundred KiB: words over a small alphabet with runs of noise.
std::string Raw(std::vector<uint64_t>* varints) {
  std::mt19937 rng(7);
  std::string raw;
  for (uint64_t i = 0; i < 20000; ++i) {
    const uint64_t v = (uint64_t{rng()} << (rng() % 40)) >> (rng() % 8);
    varints->push_back(v);
    PutVarint(&raw, v);
  }
  while (raw.size() < (3u << 19)) {
    if (rng() % 8 == 0) {
      for (int i = 0; i < 64; ++i) raw.push_back(static_cast<char>(rng()));
    } else {
      raw += "word" + std::to_string(rng() % 500) + ' ';
    }
  }
  return raw;
}

struct Outcome {
  std::vector<DecodeResult> results;  // of each read, up to the first failure
  std::string bytes;                  // what the reads returned
  bool fullyConsumed = false;
  bool ahead = false;
};

// The varints, then the rest in pieces of 1 byte to 100 KiB, then whether the stream is used
// up; the first failed read ends it.
Outcome Drain(InputFile& file, uint64_t offset, uint64_t size, uint64_t aheadFrom, size_t varints, size_t total) {
  Outcome o;
  CodedStream s(file, offset, size, kMaxDictionary[3], aheadFrom);
  o.results.push_back(s.Init());
  if (o.results.back() != DecodeResult::kOk) return o;
  o.ahead = s.decodingAhead();
  for (size_t i = 0; i < varints; ++i) {
    uint64_t v = 0;
    o.results.push_back(s.ReadVarint(&v));
    if (o.results.back() != DecodeResult::kOk) return o;
    PutVarint(&o.bytes, v);
  }
  std::mt19937 rng(11);
  std::vector<char> piece;
  while (o.bytes.size() < total) {
    const size_t n = std::min<size_t>(total - o.bytes.size(), rng() % 3 == 0 ? 1 + rng() % 16 : 1 + rng() % 100000);
    piece.resize(n);
    o.results.push_back(s.Read(piece.data(), n));
    if (o.results.back() != DecodeResult::kOk) return o;
    o.bytes.append(piece.data(), n);
  }
  o.fullyConsumed = s.FullyConsumed();
  return o;
}

TEST(CodedStreamAhead, TheWorkerReadsLikeTheCallingThread) {
  std::vector<uint64_t> varints;
  const std::string raw = Raw(&varints);
  std::string coded;
  ASSERT_TRUE(EncodeStream(raw, kMaxDictionary[3], 6, &coded));
  ASSERT_EQ(coded[0], static_cast<char>(Coder::kLzma2));
  ASSERT_GT(coded.size(), 200u << 10) << "the stream must span many of the worker's pieces";
  const std::string prefix(1000, 'p');  // the stream does not start the file
  std::string damaged = coded;
  damaged[coded.size() / 2] ^= 0x55;
  const uint64_t kNever = UINT64_MAX;
  const struct {
    const char* why;
    std::string stream;
    uint64_t failFrom;  // relative to the stream's start
    bool whole;         // every byte comes back and the stream is used up
  } cases[] = {
      {"the whole stream", coded, kNever, true},
      {"a byte after the stream's end", coded + "x", kNever, false},
      {"the end mark cut off", coded.substr(0, coded.size() - 1), kNever, false},
      {"cut in half", coded.substr(0, coded.size() / 2), kNever, false},
      {"a byte damaged half way", damaged, kNever, false},
      {"the patch unreadable from 128 KiB on", coded, 128 << 10, false},
      {"the patch unreadable from its second piece", coded, 64 << 10, false},
  };
  for (const auto& c : cases) {
    const uint64_t failAt = c.failFrom == kNever ? kNever : prefix.size() + c.failFrom;
    FailingFile file(prefix + c.stream + "trailing bytes of the file", failAt);
    const Outcome sync = Drain(file, prefix.size(), c.stream.size(), kOnThisThread, varints.size(), raw.size());
    const Outcome ahead = Drain(file, prefix.size(), c.stream.size(), kAhead, varints.size(), raw.size());
    EXPECT_FALSE(sync.ahead) << c.why;
    if (std::thread::hardware_concurrency() > 1) {
      EXPECT_TRUE(ahead.ahead) << c.why;
    }
    EXPECT_EQ(ahead.results, sync.results) << c.why;
    EXPECT_TRUE(ahead.bytes == sync.bytes) << c.why;
    EXPECT_EQ(ahead.fullyConsumed, sync.fullyConsumed) << c.why;
    EXPECT_EQ(sync.fullyConsumed, c.whole) << c.why;
    if (c.whole) {
      EXPECT_TRUE(sync.bytes == raw) << c.why;
    }
    if (c.failFrom != kNever) {
      EXPECT_EQ(ahead.results.back(), DecodeResult::kPatchRead) << c.why;
    }
  }
}

// A stream given up at any point (a failed record, a crash unwinding) stops its worker:
// nothing hangs, whether the worker waits for room, for input or has ended.
TEST(CodedStreamAhead, GivingUpAnywhereStopsTheWorker) {
  std::vector<uint64_t> varints;
  const std::string raw = Raw(&varints);
  std::string coded;
  ASSERT_TRUE(EncodeStream(raw, kMaxDictionary[3], 6, &coded));
  testing::BytesFile file(coded);
  std::vector<char> buf(raw.size());
  for (const size_t upTo : {size_t{0}, size_t{1}, size_t{40000}, size_t{1} << 20, raw.size()}) {
    CodedStream s(file, 0, coded.size(), kMaxDictionary[3], kAhead);
    ASSERT_EQ(s.Init(), DecodeResult::kOk);
    ASSERT_EQ(s.Read(buf.data(), upTo), DecodeResult::kOk) << upTo;
    EXPECT_EQ(std::memcmp(buf.data(), raw.data(), upTo), 0) << upTo;
  }
}

// A stream coded in parts on several threads reads as one stream, on the calling thread
// or ahead: every cut (at a varint, inside one, an empty part), each part primed with the
// bytes before it or not, gives the stream back.
TEST(CodedStreamParts, PartsJoinedReadAsOneStream) {
  std::vector<uint64_t> varints;
  const std::string raw = Raw(&varints).substr(0, 400000);
  constexpr int kLevel = 1;  // fast: joining and priming work alike at every level
  std::string whole;
  ASSERT_TRUE(EncodeStream(raw, kMaxDictionary[3], kLevel, &whole));
  const std::vector<std::vector<size_t>> cutsOf = {
      {}, {raw.size() / 2}, {1, 277777}, {0, 100001, 100001, raw.size() - 5}, {raw.size()}};
  for (const std::vector<size_t>& cuts : cutsOf) {
    // Each later part with no history, with some of the bytes before it, or with all.
    for (const size_t historyCap : {size_t{0}, size_t{65536}, raw.size()}) {
      if (cuts.empty() && historyCap > 0) continue;
      const StreamPlan plan = PlanStream(raw, kMaxDictionary[3]);
      ASSERT_FALSE(plan.stored);
      std::vector<std::string> parts;
      size_t begin = 0;
      for (size_t i = 0; i <= cuts.size(); ++i) {
        const size_t end = i < cuts.size() ? cuts[i] : raw.size();
        const size_t history = std::min(begin, historyCap);
        parts.emplace_back();
        ASSERT_TRUE(EncodeStreamPart(raw.data() + begin, end - begin, plan, kLevel, &parts.back(),
                                     raw.data() + begin - history, history));
        begin = end;
      }
      std::string coded;
      JoinStreamParts(raw, plan, parts, &coded);
      ASSERT_EQ(coded[0], static_cast<char>(Coder::kLzma2));
      if (cuts.empty()) {
        EXPECT_TRUE(coded == whole) << "one part is the stream coded whole";
      } else if (historyCap == raw.size()) {
        // Primed with everything before it, a part codes about as if the stream were whole.
        EXPECT_LT(coded.size(), whole.size() + whole.size() / 200) << cuts.size();
      } else {
        EXPECT_LT(coded.size(), whole.size() * 11 / 10) << cuts.size();
      }
      testing::BytesFile file(coded);
      for (const uint64_t aheadFrom : {kOnThisThread, kAhead}) {
        CodedStream stream(file, 0, coded.size(), kMaxDictionary[3], aheadFrom);
        std::string got(raw.size(), '\0');
        ASSERT_EQ(stream.Init(), DecodeResult::kOk);
        ASSERT_EQ(stream.Read(got.data(), got.size()), DecodeResult::kOk) << cuts.size() << " " << historyCap;
        EXPECT_TRUE(got == raw) << cuts.size() << " " << historyCap;
        EXPECT_TRUE(stream.FullyConsumed()) << cuts.size() << " " << historyCap;
      }
    }
  }
  // Parts that code nothing smaller than the bytes: stored, as a stream coded whole would be.
  std::mt19937 rng(3);
  std::string noise(200000, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  const StreamPlan plan = PlanStream(noise, kMaxDictionary[3]);
  std::vector<std::string> parts(2);
  ASSERT_TRUE(EncodeStreamPart(noise.data(), 100000, plan, kLevel, &parts[0]));
  ASSERT_TRUE(EncodeStreamPart(noise.data() + 100000, 100000, plan, kLevel, &parts[1]));
  std::string coded;
  JoinStreamParts(noise, plan, parts, &coded);
  EXPECT_TRUE(coded == std::string(1, static_cast<char>(Coder::kStored)) + noise);
}

}  // namespace
}  // namespace ixo::engine
