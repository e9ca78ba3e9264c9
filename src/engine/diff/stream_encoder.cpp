#include "diff/stream_encoder.h"

#include <lzma.h>

#include "format/delta_format.h"

namespace ixo::engine {

bool EncodeStream(const std::string& raw, uint32_t maxDictionary, int level, std::string* out) {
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
