// Streaming decoder of the payload area (delta_format.h): blocks of solid streams, read in
// record order. Content comes from the patch (and the old file) in small pieces and leaves
// through a sink. Memory: the four streams' buffers and dictionaries (at most 20 MiB), two
// 256 KiB work buffers and a 64 KiB window over the old file, whatever the file sizes;
// every count read from the payload is checked before use.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "apply/coded_stream.h"
#include "apply/file_system.h"

namespace ixo::engine {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // false when the bytes could not be taken (the sink keeps the reason).
  virtual bool Put(const void* data, size_t n) = 0;
};

class PayloadReader {
 public:
  // The payload area: `size` bytes at `offset` of the patch, holding `blockCount` blocks.
  // Streams of at least `aheadFrom` stored bytes are decoded ahead on a worker thread
  // (CodedStream).
  PayloadReader(InputFile& patch, uint64_t offset, uint64_t size, uint64_t blockCount,
                uint64_t aheadFrom = UINT64_MAX);
  ~PayloadReader();

  // Decodes the pieces of the next record that has data: exactly `newSize` bytes made
  // against `old` (null: no old bytes, as for an added file) into `out`. With `out` null
  // the bytes are decoded and dropped without reading the old file (a record that needs
  // no writing).
  DecodeResult Next(InputFile* old, uint64_t newSize, ByteSink* out);
  // After the last record: the last block used up exactly and no block or byte left over.
  DecodeResult Finish();

 private:
  DecodeResult OpenBlock();
  DecodeResult CloseBlock();
  DecodeResult ReadAdd(unsigned char* dst, size_t n);
  // Old bytes [pos, pos + n), which the caller has checked lie inside `old`: most adds are
  // short and close behind one another, so they are served from a window read ahead.
  bool ReadOld(InputFile& old, uint64_t pos, unsigned char* dst, size_t n);

  InputFile& patch_;
  uint64_t next_;       // where the next block starts
  uint64_t end_;        // the end of the payload area
  uint64_t blocksLeft_;
  uint64_t aheadFrom_;
  uint64_t piecesLeft_ = 0;
  bool open_ = false;
  std::array<std::unique_ptr<CodedStream>, 4> streams_;
  uint64_t zeros_ = 0, nonZero_ = 0;  // what is left of the current run pair of the add stream
  std::vector<unsigned char> bufA_, bufB_;
  std::vector<unsigned char> window_;  // old bytes [windowAt_, windowAt_ + windowSize_)
  uint64_t windowAt_ = 0;
  size_t windowSize_ = 0;
};

}  // namespace ixo::engine
