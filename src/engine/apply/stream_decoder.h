// Streaming decoders for the payload of one record: content comes from the patch (and the
// old file) in small pieces and leaves through a sink. Memory stays a few hundred KiB
// whatever the file sizes; every count read from the payload is checked before use.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "apply/file_system.h"

namespace ixo::engine {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // false when the bytes could not be taken (the sink keeps the reason).
  virtual bool Put(const void* data, size_t n) = 0;
};

enum class DecodeResult {
  kOk,
  kCorrupt,       // the payload is malformed or does not match its record
  kPatchRead,     // the patch file could not be read
  kOldRead,       // the old file could not be read
  kSinkFailed,    // the sink refused bytes
  kNoMemory,
};

// Runs the segments of a delta payload (delta_format.h) against `old` (null: an empty
// old file, as for an added file); they must produce exactly `expected` bytes.
DecodeResult DecodeDelta(InputFile& patch, uint64_t offset, uint64_t size, InputFile* old, uint64_t expected,
                         ByteSink& out);

}  // namespace ixo::engine
