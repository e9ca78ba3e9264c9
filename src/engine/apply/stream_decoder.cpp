/*
 * Decodes the payload area one block at a time. OpenBlock reads a block header (a piece count,
 * then one stored size per stream) and opens one CodedStream for each stream. Next rebuilds a
 * record from pieces read off the control stream: old bytes plus add-stream bytes, then
 * extra-stream bytes, then a seek in the old file. CloseBlock checks that a block was used up
 * exactly before the next one opens, and Finish checks that nothing is left over. The open
 * streams, the unfinished run pair of the add stream and the old-file window carry over between
 * calls.
 */
#include "apply/stream_decoder.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "format/byte_reader.h"
#include "format/delta_format.h"

namespace ixo::engine {

namespace {

// Size of bufA_ and bufB_: add and copy runs are handled in pieces of at most this many bytes, so
// memory stays the same whatever the run lengths.
constexpr size_t kWorkChunk = 256 << 10;
constexpr size_t kOldWindow = 64 << 10;

// Stands in for a missing old file; with its size of 0, the check in Next rejects any add of a
// written record.
class EmptyInput : public InputFile {
 public:
  uint64_t Size() const override { return 0; }
  FsError ReadAt(uint64_t, void*, size_t n) override { return n == 0 ? FsError::kOk : FsError::kIoError; }
};

// dst[i] += src[i] (mod 256), eight bytes at a time: the low seven bits of each byte add
// without reaching the next byte, and the top bit is their carry plus the two top bits.
void AddBytes(unsigned char* dst, const unsigned char* src, size_t n) {
  constexpr uint64_t kLow = 0x7F7F7F7F7F7F7F7Full, kHigh = 0x8080808080808080ull;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, dst + i, 8);
    std::memcpy(&b, src + i, 8);
    // Example: 0xFF + 0x02 gives low parts 0x7F + 0x02 = 0x81 and top bits 0x80 ^ 0x00 = 0x80;
    // 0x81 ^ 0x80 = 0x01, which is 0x101 mod 256.
    const uint64_t sum = ((a & kLow) + (b & kLow)) ^ ((a ^ b) & kHigh);
    std::memcpy(dst + i, &sum, 8);
  }
  for (; i < n; ++i) dst[i] = static_cast<unsigned char>(dst[i] + src[i]);
}

// Returns the first result that is not kOk from the enclosing function.
#define IXO_TRY(expr)                               \
  do {                                              \
    const DecodeResult r_ = (expr);                 \
    if (r_ != DecodeResult::kOk) return r_;         \
  } while (0)

}  // namespace

PayloadReader::PayloadReader(InputFile& patch, uint64_t offset, uint64_t size, uint64_t blockCount,
                             uint64_t aheadFrom)
    : patch_(patch), next_(offset), end_(offset + size), blocksLeft_(blockCount), aheadFrom_(aheadFrom) {}

PayloadReader::~PayloadReader() = default;

DecodeResult PayloadReader::OpenBlock() {
  // Asking for a block when none is left means the records need more data than the payload holds.
  if (blocksLeft_ == 0 || next_ >= end_) return DecodeResult::kCorrupt;
  unsigned char raw[kMaxBlockHeaderSize];
  // The header read stops at the end of the area, so a header that is cut short makes a ReadVarint
  // fail.
  const size_t avail = static_cast<size_t>(end_ - next_ < sizeof raw ? end_ - next_ : sizeof raw);
  if (patch_.ReadAt(next_, raw, avail) != FsError::kOk) return DecodeResult::kPatchRead;
  ByteReader r(raw, avail);
  uint64_t sizes[kStreamsPerBlock];
  if (!r.ReadVarint(&piecesLeft_)) return DecodeResult::kCorrupt;
  for (uint64_t& s : sizes) {
    if (!r.ReadVarint(&s)) return DecodeResult::kCorrupt;
  }
  if (piecesLeft_ == 0) return DecodeResult::kCorrupt;
  uint64_t at = next_ + r.position();
  for (int i = 0; i < kStreamsPerBlock; ++i) {
    // Each stream must fit in what is left of the area; the streams lie back to back, each
    // starting where the one before it ended.
    if (sizes[i] > end_ - at) return DecodeResult::kCorrupt;
    try {
      streams_[i].reset(new CodedStream(patch_, at, sizes[i], kMaxDictionary[i], aheadFrom_));
    } catch (const std::bad_alloc&) {
      return DecodeResult::kNoMemory;
    }
    IXO_TRY(streams_[i]->Init());
    at += sizes[i];
  }
  next_ = at;
  --blocksLeft_;
  open_ = true;
  zeros_ = nonZero_ = 0;
  return DecodeResult::kOk;
}

DecodeResult PayloadReader::CloseBlock() {
  // A piece, an add run or a stream byte left unused means the block does not match the records
  // that read it.
  if (piecesLeft_ != 0 || zeros_ != 0 || nonZero_ != 0) return DecodeResult::kCorrupt;
  for (auto& s : streams_) {
    if (!s->FullyConsumed()) return DecodeResult::kCorrupt;
  }
  // The dictionaries go before the next block's are made.
  for (auto& s : streams_) s.reset();
  open_ = false;
  return DecodeResult::kOk;
}

DecodeResult PayloadReader::ReadAdd(unsigned char* p, size_t n) {
  CodedStream& runs = *streams_[static_cast<int>(StreamKind::kRuns)];
  CodedStream& bytes = *streams_[static_cast<int>(StreamKind::kBytes)];
  while (n > 0) {
    // A new run pair starts with a count of zeros, then a count of bytes from the bytes stream. A
    // pair (0, 0) would never make progress. With the pair (3, 2) and n = 4, three zeros and one
    // byte are made, and nonZero_ = 1 is left for the next call.
    if (zeros_ == 0 && nonZero_ == 0) {
      IXO_TRY(runs.ReadVarint(&zeros_));
      IXO_TRY(runs.ReadVarint(&nonZero_));
      if (zeros_ == 0 && nonZero_ == 0) return DecodeResult::kCorrupt;
    }
    if (zeros_ > 0) {
      const size_t k = static_cast<size_t>(zeros_ < n ? zeros_ : n);
      std::memset(p, 0, k);
      zeros_ -= k;
      p += k;
      n -= k;
    } else {
      const size_t k = static_cast<size_t>(nonZero_ < n ? nonZero_ : n);
      IXO_TRY(bytes.Read(p, k));
      nonZero_ -= k;
      p += k;
      n -= k;
    }
  }
  return DecodeResult::kOk;
}

bool PayloadReader::ReadOld(InputFile& old, uint64_t pos, unsigned char* dst, size_t n) {
  if (n >= kOldWindow) return old.ReadAt(pos, dst, n) == FsError::kOk;
  // The window is refilled starting at pos. The caller has checked that pos + n fits in the file,
  // so old.Size() - pos cannot wrap.
  if (pos < windowAt_ || pos + n > windowAt_ + windowSize_) {
    windowAt_ = pos;
    windowSize_ = static_cast<size_t>(std::min<uint64_t>(kOldWindow, old.Size() - pos));
    if (old.ReadAt(windowAt_, window_.data(), windowSize_) != FsError::kOk) {
      // With an empty window, pos + n always lies past its end, so the next read refills it.
      windowSize_ = 0;
      return false;
    }
  }
  std::memcpy(dst, window_.data() + (pos - windowAt_), n);
  return true;
}

DecodeResult PayloadReader::Next(InputFile* oldFile, uint64_t newSize, ByteSink* out) {
  if (bufA_.empty()) {
    try {
      bufA_.resize(kWorkChunk);
      bufB_.resize(kWorkChunk);
      window_.resize(kOldWindow);
    } catch (const std::bad_alloc&) {
      return DecodeResult::kNoMemory;
    }
  }
  windowSize_ = 0;  // another call may read another file
  EmptyInput empty;
  InputFile& old = oldFile ? *oldFile : empty;
  // With no sink, every stream is still read forward, so the records after this one stay in step.
  const bool keep = out != nullptr;
  const uint64_t oldSize = old.Size();
  uint64_t produced = 0;
  while (produced < newSize) {
    // Once a block's pieces run out, it is closed before the next block is opened; a record may
    // span several blocks.
    if (open_ && piecesLeft_ == 0) IXO_TRY(CloseBlock());
    if (!open_) IXO_TRY(OpenBlock());
    CodedStream& control = *streams_[static_cast<int>(StreamKind::kControl)];
    CodedStream& extra = *streams_[static_cast<int>(StreamKind::kExtra)];
    uint64_t length = 0, oldPos = 0;
    IXO_TRY(control.ReadVarint(&length));
    IXO_TRY(control.ReadVarint(&oldPos));
    if (length == 0 || length > newSize - produced) return DecodeResult::kCorrupt;
    --piecesLeft_;
    for (uint64_t done = 0; done < length;) {
      uint64_t addLen = 0, copyLen = 0, seekRaw = 0;
      IXO_TRY(control.ReadVarint(&addLen));
      IXO_TRY(control.ReadVarint(&copyLen));
      IXO_TRY(control.ReadVarint(&seekRaw));
      if (addLen + copyLen == 0) return DecodeResult::kCorrupt;  // an instruction must make progress
      // The add and copy of one instruction must fit in what is left of the piece.
      if (addLen > length - done || copyLen > length - done - addLen) return DecodeResult::kCorrupt;
      // The old range is checked only when bytes are kept, because the old file is read only then.
      if (keep && (oldPos > oldSize || addLen > oldSize - oldPos)) return DecodeResult::kCorrupt;
      for (uint64_t k = 0; k < addLen;) {
        const size_t n = static_cast<size_t>(addLen - k < kWorkChunk ? addLen - k : kWorkChunk);
        IXO_TRY(ReadAdd(bufB_.data(), n));
        if (keep) {
          if (!ReadOld(old, oldPos + k, bufA_.data(), n)) return DecodeResult::kOldRead;
          AddBytes(bufA_.data(), bufB_.data(), n);
          if (!out->Put(bufA_.data(), n)) return DecodeResult::kSinkFailed;
        }
        k += n;
      }
      oldPos += addLen;
      for (uint64_t k = 0; k < copyLen;) {
        const size_t n = static_cast<size_t>(copyLen - k < kWorkChunk ? copyLen - k : kWorkChunk);
        IXO_TRY(extra.Read(bufA_.data(), n));
        if (keep && !out->Put(bufA_.data(), n)) return DecodeResult::kSinkFailed;
        k += n;
      }
      done += addLen + copyLen;
      // For a negative seek, -(seek + 1) + 1 is its size, computed without overflow at INT64_MIN.
      // Example: with oldPos 10, a seek of -10 is allowed and leads to 0, while -11 is rejected.
      const int64_t seek = UnZigZag(seekRaw);
      // The position may leave the old file between instructions only to come back before
      // the next add; it is checked there. Keep it from wrapping.
      if (seek < 0 ? static_cast<uint64_t>(-(seek + 1)) + 1 > oldPos
                   : static_cast<uint64_t>(seek) > (uint64_t{1} << 62)) {
        return DecodeResult::kCorrupt;
      }
      // Unsigned addition wraps, so a negative seek moves oldPos back.
      oldPos += static_cast<uint64_t>(seek);
    }
    produced += length;
  }
  return DecodeResult::kOk;
}

DecodeResult PayloadReader::Finish() {
  if (open_) IXO_TRY(CloseBlock());
  // Also requires that the last block ends exactly at the end of the area.
  return blocksLeft_ == 0 && next_ == end_ ? DecodeResult::kOk : DecodeResult::kCorrupt;
}

}  // namespace ixo::engine
