// The payload decoder over hostile bytes: blocks of solid streams read as the data of a
// few records, some written, some skipped. Whatever the bytes, it reads nothing outside
// the payload area, gives a record exactly its size or an error, and allocates no more
// than the dictionary caps allow (ASan's allocation limit catches a claimed size
// allocated whole).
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

class Counter : public ByteSink {
 public:
  explicit Counter(uint64_t limit) : limit_(limit) {}
  bool Put(const void*, size_t n) override {
    count += n;
    IXO_FUZZ_CHECK(count <= limit_, "a record given more bytes than its size");
    return true;
  }
  uint64_t count = 0;

 private:
  uint64_t limit_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint64_t blocks = data[0];
  const int records = 1 + data[1] % 4;
  size_t at = 2;
  if (size < at + 3 * static_cast<size_t>(records)) return 0;
  struct Want {
    uint64_t size;
    bool written;
  } wants[4];
  for (int i = 0; i < records; ++i, at += 3) {
    wants[i] = {1 + (data[at] | uint64_t{data[at + 1]} << 8), (data[at + 2] & 1) != 0};
  }
  Window patch(data + at, size - at);
  Old old;
  PayloadReader reader(patch, 0, size - at, blocks);
  for (int i = 0; i < records; ++i) {
    Counter sink(wants[i].size);
    const DecodeResult r = reader.Next(wants[i].written ? &old : nullptr, wants[i].size, wants[i].written ? &sink : nullptr);
    IXO_FUZZ_CHECK(r == DecodeResult::kOk || r == DecodeResult::kCorrupt, "an error other than corrupt data");
    if (r != DecodeResult::kOk) return 0;
    IXO_FUZZ_CHECK(!wants[i].written || sink.count == wants[i].size, "a record decoded to another size");
  }
  const DecodeResult r = reader.Finish();
  IXO_FUZZ_CHECK(r == DecodeResult::kOk || r == DecodeResult::kCorrupt, "an error other than corrupt data at the end");
  return 0;
}
