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

StreamPlan PlanStream(const std::string& raw, uint32_t maxDictionary) {
  StreamPlan plan;
  plan.stored = LooksIncompressible(raw);
  // The smallest dictionary that holds the whole stream (apply allocates what it names).
  uint8_t& code = plan.dictionaryCode;
  while (code < 40 && DictionarySize(code) < raw.size() && DictionarySize(code + 1) <= maxDictionary) ++code;
  return plan;
}

bool EncodeStreamPart(const char* data, size_t n, const StreamPlan& plan, int level, std::string* out,
                      const char* history, size_t historySize) {
  lzma_options_lzma options;
  if (lzma_lzma_preset(&options, static_cast<uint32_t>(level)) != 0) return false;
  options.dict_size = static_cast<uint32_t>(DictionarySize(plan.dictionaryCode));
  if (historySize > 0) {
    options.preset_dict = reinterpret_cast<const uint8_t*>(history);
    options.preset_dict_size = static_cast<uint32_t>(historySize);
  }
  const lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  const size_t had = out->size();
  out->resize(had + n + n / 16 + 1024);
  size_t written = had;
  if (lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t*>(data), n,
                             reinterpret_cast<uint8_t*>(out->data()), &written, out->size()) != LZMA_OK ||
      written == had || (*out)[written - 1] != '\0') {
    out->resize(had);
    return false;
  }
  out->resize(written - 1);  // without the end mark
  return true;
}

void JoinStreamParts(const std::string& raw, const StreamPlan& plan, const std::vector<std::string>& parts,
                     std::string* out) {
  size_t coded = 3;  // coder, dictionary, end mark
  for (const std::string& part : parts) coded += part.size();
  if (plan.stored || coded >= raw.size() + 1) {
    out->push_back(static_cast<char>(Coder::kStored));
    out->append(raw);
    return;
  }
  out->push_back(static_cast<char>(Coder::kLzma2));
  out->push_back(static_cast<char>(plan.dictionaryCode));
  for (const std::string& part : parts) out->append(part);
  out->push_back('\0');
}

bool EncodeStream(const std::string& raw, uint32_t maxDictionary, int level, std::string* out) {
  const StreamPlan plan = PlanStream(raw, maxDictionary);
  std::vector<std::string> parts(1);
  if (!plan.stored && !EncodeStreamPart(raw.data(), raw.size(), plan, level, &parts[0])) return false;
  JoinStreamParts(raw, plan, parts, out);
  return true;
}

}  // namespace ixo::engine
