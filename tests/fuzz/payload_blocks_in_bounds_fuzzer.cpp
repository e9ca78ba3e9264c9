// The payload decoder over hostile bytes: blocks of solid streams read as the data of a
// few records, some written, some skipped. Whatever the bytes, it reads nothing outside
// the payload area, gives a record exactly its size or an error, and allocates no more
// than the dictionary caps allow (ASan's allocation limit catches a claimed size
// allocated whole). Every input is decoded twice, with the LZMA2 streams decoded on the
// reading thread and ahead on workers: both must give the same bytes and results.
//
// Input: a byte of block count, a byte of record count (1-4), per record a 16-bit size and
// a byte whose low bit says written or skipped; then the payload area.
#include <algorithm>
#include <cstdint>
#include <string>

#include "apply/stream_decoder.h"
#include "fuzz_support.h"

using namespace ixo::engine;

namespace {

// A payload area that refuses every read outside itself, and says so.
class Window : public InputFile {
 public:
  Window(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint64_t Size() const override { return size_; }
  FsError ReadAt(uint64_t offset, void* dst, size_t n) override {
    IXO_FUZZ_CHECK(offset <= size_ && n <= size_ - offset, "a read outside the payload area");
    std::copy(data_ + offset, data_ + offset + n, static_cast<uint8_t*>(dst));
    return FsError::kOk;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

// The old file of every written record: 4 KiB of a fixed pattern.
class Old : public InputFile {
 public:
  uint64_t Size() const override { return 4096; }
  FsError ReadAt(uint64_t offset, void* dst, size_t n) override {
    IXO_FUZZ_CHECK(offset <= 4096 && n <= 4096 - offset, "a read outside the old file");
    for (size_t i = 0; i < n; ++i) static_cast<uint8_t*>(dst)[i] = static_cast<uint8_t>((offset + i) * 7);
    return FsError::kOk;
  }
};

class Keeper : public ByteSink {
 public:
  explicit Keeper(uint64_t limit) : limit_(limit) {}
  bool Put(const void* data, size_t n) override {
    IXO_FUZZ_CHECK(n <= limit_ - bytes.size(), "a record given more bytes than its size");
    bytes.append(static_cast<const char*>(data), n);
    return true;
  }
  std::string bytes;

 private:
  uint64_t limit_;
};

struct Want {
  uint64_t size;
  bool written;
};

// What each record and the end gave: results and the written records' bytes.
std::string Decode(const uint8_t* payload, size_t size, uint64_t blocks, const Want* wants, int records,
                   uint64_t aheadFrom) {
  Window patch(payload, size);
  Old old;
  PayloadReader reader(patch, 0, size, blocks, aheadFrom);
  std::string log;
  for (int i = 0; i < records; ++i) {
    Keeper sink(wants[i].size);
    const DecodeResult r = reader.Next(wants[i].written ? &old : nullptr, wants[i].size, wants[i].written ? &sink : nullptr);
    IXO_FUZZ_CHECK(r == DecodeResult::kOk || r == DecodeResult::kCorrupt, "an error other than corrupt data");
    log += static_cast<char>(r);
    if (r != DecodeResult::kOk) return log;
    IXO_FUZZ_CHECK(!wants[i].written || sink.bytes.size() == wants[i].size, "a record decoded to another size");
    log += sink.bytes;
  }
  const DecodeResult r = reader.Finish();
  IXO_FUZZ_CHECK(r == DecodeResult::kOk || r == DecodeResult::kCorrupt, "an error other than corrupt data at the end");
  log += static_cast<char>(r);
  return log;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint64_t blocks = data[0];
  const int records = 1 + data[1] % 4;
  size_t at = 2;
  if (size < at + 3 * static_cast<size_t>(records)) return 0;
  Want wants[4];
  for (int i = 0; i < records; ++i, at += 3) {
    wants[i] = {1 + (data[at] | uint64_t{data[at + 1]} << 8), (data[at + 2] & 1) != 0};
  }
  const std::string here = Decode(data + at, size - at, blocks, wants, records, UINT64_MAX);
  const std::string ahead = Decode(data + at, size - at, blocks, wants, records, 0);
  IXO_FUZZ_CHECK(here == ahead, "decoding ahead gave other bytes or results");
  return 0;
}
