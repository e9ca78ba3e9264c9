#include "apply/coded_stream.h"

#include <lzma.h>

#include <cstring>
#include <new>

#include "format/delta_format.h"

namespace ixo::engine {

namespace {

constexpr size_t kInputChunk = 64 << 10;
constexpr size_t kDecodedChunk = 16 << 10;

}  // namespace

struct CodedStream::Lzma {
  lzma_stream strm = LZMA_STREAM_INIT;
  ~Lzma() { lzma_end(&strm); }
};

CodedStream::CodedStream(InputFile& patch, uint64_t offset, uint64_t size, uint32_t maxDictionary)
    : patch_(patch), next_(offset), left_(size), maxDictionary_(maxDictionary) {}

CodedStream::~CodedStream() = default;

DecodeResult CodedStream::Fill() {
  if (pos_ < end_ || left_ == 0) return DecodeResult::kOk;
  const size_t take = left_ < kInputChunk ? static_cast<size_t>(left_) : kInputChunk;
  if (patch_.ReadAt(next_, buffer_.data(), take) != FsError::kOk) return DecodeResult::kPatchRead;
  next_ += take;
  left_ -= take;
  pos_ = 0;
  end_ = take;
  return DecodeResult::kOk;
}

DecodeResult CodedStream::Init() {
  try {
    buffer_.resize(kInputChunk);
    decoded_.resize(kDecodedChunk);
  } catch (const std::bad_alloc&) {
    return DecodeResult::kNoMemory;
  }
  unsigned char coder = 0;
  const DecodeResult fr = Fill();
  if (fr != DecodeResult::kOk) return fr;
  if (available() == 0) return DecodeResult::kCorrupt;
  coder = buffer_[pos_++];
  if (coder == static_cast<unsigned char>(Coder::kStored)) return DecodeResult::kOk;
  if (coder != static_cast<unsigned char>(Coder::kLzma2)) return DecodeResult::kCorrupt;
  const DecodeResult fr2 = Fill();
  if (fr2 != DecodeResult::kOk) return fr2;
  if (available() == 0) return DecodeResult::kCorrupt;
  const uint64_t dictionary = DictionarySize(buffer_[pos_++]);
  if (dictionary > maxDictionary_) return DecodeResult::kCorrupt;
  lzma_options_lzma options{};
  options.dict_size = static_cast<uint32_t>(dictionary);
  const lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_.reset(new (std::nothrow) Lzma);
  if (!lzma_) return DecodeResult::kNoMemory;
  const lzma_ret rc = lzma_raw_decoder(&lzma_->strm, filters);
  if (rc == LZMA_MEM_ERROR) return DecodeResult::kNoMemory;
  if (rc != LZMA_OK) return DecodeResult::kCorrupt;
  stored_ = false;
  return DecodeResult::kOk;
}

DecodeResult CodedStream::Decode(unsigned char* dst, size_t room, size_t* made) {
  for (;;) {
    if (ended_) return DecodeResult::kCorrupt;
    const DecodeResult fr = Fill();
    if (fr != DecodeResult::kOk) return fr;
    if (stored_) {
      if (available() == 0) return DecodeResult::kCorrupt;  // the stream ends before its data
      const size_t k = room < available() ? room : available();
      std::memcpy(dst, buffer_.data() + pos_, k);
      pos_ += k;
      *made = k;
      return DecodeResult::kOk;
    }
    // Called even with no input left: the decoder may still hold the last of the stream.
    const size_t had = available();
    lzma_->strm.next_in = buffer_.data() + pos_;
    lzma_->strm.avail_in = had;
    lzma_->strm.next_out = dst;
    lzma_->strm.avail_out = room;
    const lzma_ret rc = lzma_code(&lzma_->strm, LZMA_RUN);
    const size_t used = had - lzma_->strm.avail_in;
    *made = room - lzma_->strm.avail_out;
    pos_ += used;
    if (rc == LZMA_STREAM_END) {
      ended_ = true;
    } else if (rc == LZMA_MEM_ERROR) {
      return DecodeResult::kNoMemory;
    } else if (rc != LZMA_OK && rc != LZMA_BUF_ERROR) {
      return DecodeResult::kCorrupt;
    } else if (used == 0 && *made == 0 && Exhausted()) {
      return DecodeResult::kCorrupt;  // the stream ends before its data
    }
    if (*made > 0) return DecodeResult::kOk;
  }
}

DecodeResult CodedStream::Read(void* dst, size_t n) {
  auto* out = static_cast<unsigned char*>(dst);
  while (n > 0) {
    if (decodedPos_ < decodedEnd_) {
      const size_t k = n < decodedEnd_ - decodedPos_ ? n : decodedEnd_ - decodedPos_;
      std::memcpy(out, decoded_.data() + decodedPos_, k);
      decodedPos_ += k;
      out += k;
      n -= k;
      continue;
    }
    size_t made = 0;
    if (n >= decoded_.size()) {  // large reads go straight to the caller
      const DecodeResult r = Decode(out, n, &made);
      if (r != DecodeResult::kOk) return r;
      out += made;
      n -= made;
    } else {
      const DecodeResult r = Decode(decoded_.data(), decoded_.size(), &made);
      if (r != DecodeResult::kOk) return r;
      decodedPos_ = 0;
      decodedEnd_ = made;
    }
  }
  return DecodeResult::kOk;
}

DecodeResult CodedStream::ReadVarint(uint64_t* v) {
  // Most varints lie whole in the decoded bytes: read them there.
  const unsigned char* p = decoded_.data() + decodedPos_;
  const size_t ready = decodedEnd_ - decodedPos_;
  if (ready >= 10) {
    uint64_t x = 0;
    for (size_t i = 0; i < 10; ++i) {
      const unsigned char b = p[i];
      if (i == 9 && b > 1) return DecodeResult::kCorrupt;
      x |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
      if ((b & 0x80) == 0) {
        decodedPos_ += i + 1;
        *v = x;
        return DecodeResult::kOk;
      }
    }
    return DecodeResult::kCorrupt;
  }
  uint64_t x = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    unsigned char b;
    const DecodeResult r = Read(&b, 1);
    if (r != DecodeResult::kOk) return r;
    if (shift == 63 && b > 1) return DecodeResult::kCorrupt;
    x |= static_cast<uint64_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) {
      *v = x;
      return DecodeResult::kOk;
    }
  }
  return DecodeResult::kCorrupt;
}

bool CodedStream::FullyConsumed() {
  if (decodedPos_ < decodedEnd_) return false;
  if (stored_) return Exhausted();
  if (!ended_) {
    unsigned char probe;
    if (Read(&probe, 1) != DecodeResult::kCorrupt || !ended_) return false;
  }
  return Exhausted();
}

}  // namespace ixo::engine
