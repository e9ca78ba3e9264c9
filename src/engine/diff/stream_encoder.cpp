#include "diff/stream_encoder.h"

#include <lzma.h>

#include "format/delta_format.h"

namespace ixo::engine {

namespace {

// LZMA2 at a high preset runs at a few MB/s and cannot shrink data that is compressed or
// random already (a game's packs often are): a large stream is first probed with a fast
// preset on samples spread over it, and stored when none of them shrinks.
bool LooksIncompressible(const std::string& raw) {
  constexpr size_t kProbeFrom = 8u << 20;
  constexpr size_t kSamples = 16;
  constexpr size_t kSampleSize = 64u << 10;
  if (raw.size() < kProbeFrom) return false;
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, 1) != 0) return false;
  options.dict_size = 1u << 20;
  const lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::string coded(kSampleSize + kSampleSize / 16 + 1024, '\0');
  size_t in = 0, outTotal = 0;
  for (size_t i = 0; i < kSamples; ++i) {
    const size_t at = (raw.size() - kSampleSize) / (kSamples - 1) * i;
    size_t written = 0;
    if (lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t*>(raw.data()) + at, kSampleSize,
                               reinterpret_cast<uint8_t*>(coded.data()), &written, coded.size()) != LZMA_OK) {
      return false;
    }
    in += kSampleSize;
    outTotal += written;
  }
  return outTotal * 100 >= in * 99;
}

}  // namespace

bool EncodeStream(const std::string& raw, uint32_t maxDictionary, int level, std::string* out) {
  if (LooksIncompressible(raw)) {
    out->push_back(static_cast<char>(Coder::kStored));
    out->append(raw);
    return true;
  }
  // The smallest dictionary that holds the whole stream (apply allocates what it names).
  uint8_t code = 0;
  while (code < 40 && DictionarySize(code) < raw.size() && DictionarySize(code + 1) <= maxDictionary) ++code;
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, static_cast<uint32_t>(level)) != 0) return false;
  options.dict_size = static_cast<uint32_t>(DictionarySize(code));
  const lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  std::string coded(2, '\0');
  coded[0] = static_cast<char>(Coder::kLzma2);
  coded[1] = static_cast<char>(code);
  coded.resize(2 + raw.size() + raw.size() / 16 + 1024);
  size_t written = 2;
  if (lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t*>(raw.data()), raw.size(),
                             reinterpret_cast<uint8_t*>(coded.data()), &written, coded.size()) != LZMA_OK) {
    return false;
  }
  coded.resize(written);
  if (coded.size() < raw.size() + 1) {
    out->append(coded);
  } else {
    out->push_back(static_cast<char>(Coder::kStored));
    out->append(raw);
  }
  return true;
}

}  // namespace ixo::engine
