// The coded streams of a patch (format/delta_format.h), written by the builder: raw LZMA2
// with a dictionary fitted to the data, or the bytes stored when that is not larger.
#pragma once

#include <cstdint>
#include <string>

namespace ixo::engine {

// Appends the coded form of `raw` to `out`: LZMA2 at preset `level` (0-9) with a
// dictionary of at most `maxDictionary` bytes, or stored. False when the encoder fails
// (out of memory).
bool EncodeStream(const std::string& raw, uint32_t maxDictionary, int level, std::string* out);

}  // namespace ixo::engine
