// The coded streams of a patch (format/delta_format.h), written by the builder: raw LZMA2
// with a dictionary fitted to the data, or the bytes stored when that is not larger.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ixo::engine {

// Appends the coded form of `raw` to `out`: LZMA2 at preset `level` (0-9) with a
// dictionary of at most `maxDictionary` bytes, or stored. False when the encoder fails
// (out of memory).
bool EncodeStream(const std::string& raw, uint32_t maxDictionary, int level, std::string* out);

// The same in parts, for coding one long stream on several threads. A part is LZMA2
// without the end mark; the parts of consecutive slices of the stream, joined in order and
// ended, are one stream that a decoder reads with the stream's dictionary. A part either
// starts with a dictionary reset (it cannot match the bytes before it) or is primed with
// `history`, the historySize bytes of the stream just before it, which it may match (the
// decoder has them in its dictionary then).
struct StreamPlan {
  bool stored = false;         // incompressible: no parts are coded
  uint8_t dictionaryCode = 0;  // the dictionary for the whole stream
};
StreamPlan PlanStream(const std::string& raw, uint32_t maxDictionary);
// Appends the part that codes data[0, n) to `out`; false when the encoder fails.
// historySize: at most the dictionary's size.
bool EncodeStreamPart(const char* data, size_t n, const StreamPlan& plan, int level, std::string* out,
                      const char* history = nullptr, size_t historySize = 0);
// Appends the stream made of `parts` (of consecutive slices of `raw`, in order), or `raw`
// stored when that is not larger.
void JoinStreamParts(const std::string& raw, const StreamPlan& plan, const std::vector<std::string>& parts,
                     std::string* out);

}  // namespace ixo::engine
