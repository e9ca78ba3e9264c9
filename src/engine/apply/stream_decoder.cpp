#include "apply/stream_decoder.h"

#include <zlib.h>

#include <memory>
#include <new>
#include <vector>

#include "format/byte_reader.h"
#include "format/delta_format.h"

namespace ixo::engine {

namespace {

constexpr size_t kInputChunk = 64 << 10;
constexpr size_t kWorkChunk = 256 << 10;

// One zlib stream read from a window of the patch file, handed out in exact amounts.
class Inflater {
 public:
  Inflater(InputFile& patch, uint64_t offset, uint64_t size) : patch_(patch), next_(offset), left_(size) {}
  ~Inflater() {
    if (initialized_) inflateEnd(&z_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  DecodeResult Init() {
    try {
      input_.resize(kInputChunk);
    } catch (const std::bad_alloc&) {
      return DecodeResult::kNoMemory;
    }
    const int rc = inflateInit(&z_);
    if (rc == Z_MEM_ERROR) return DecodeResult::kNoMemory;
    if (rc != Z_OK) return DecodeResult::kCorrupt;
    initialized_ = true;
    return DecodeResult::kOk;
  }

  // Exactly n bytes, or an error (a stream that ends early is corrupt).
  DecodeResult Read(void* dst, size_t n) {
    z_.next_out = static_cast<Bytef*>(dst);
    while (n > 0) {
      if (ended_) return DecodeResult::kCorrupt;
      if (z_.avail_in == 0) {
        if (left_ == 0) return DecodeResult::kCorrupt;
        const size_t take = left_ < kInputChunk ? static_cast<size_t>(left_) : kInputChunk;
        if (patch_.ReadAt(next_, input_.data(), take) != FsError::kOk) return DecodeResult::kPatchRead;
        next_ += take;
        left_ -= take;
        z_.next_in = input_.data();
        z_.avail_in = static_cast<uInt>(take);
      }
      const uInt want = n > (1u << 30) ? (1u << 30) : static_cast<uInt>(n);
      z_.avail_out = want;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      n -= want - z_.avail_out;
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc == Z_MEM_ERROR) {
        return DecodeResult::kNoMemory;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return DecodeResult::kCorrupt;
      }
    }
    return DecodeResult::kOk;
  }

  DecodeResult ReadVarint(uint64_t* v) {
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

  // True when the stream has ended exactly at the end of its window, with nothing unread.
  bool FullyConsumed() {
    if (!ended_) {
      unsigned char probe;
      if (Read(&probe, 1) != DecodeResult::kCorrupt || !ended_) return false;
    }
    return z_.avail_in == 0 && left_ == 0;
  }

 private:
  InputFile& patch_;
  uint64_t next_;
  uint64_t left_;
  std::vector<unsigned char> input_;
  z_stream z_{};
  bool initialized_ = false;
  bool ended_ = false;
};

class EmptyInput : public InputFile {
 public:
  uint64_t Size() const override { return 0; }
  FsError ReadAt(uint64_t, void*, size_t n) override { return n == 0 ? FsError::kOk : FsError::kIoError; }
};

#define IXO_TRY(expr)                               \
  do {                                              \
    const DecodeResult r_ = (expr);                 \
    if (r_ != DecodeResult::kOk) return r_;         \
  } while (0)

DecodeResult DecodeSegment(InputFile& patch, uint64_t offset, const SegmentHeader& h, InputFile& old,
                           std::vector<unsigned char>& bufA, std::vector<unsigned char>& bufB, ByteSink& out) {
  Inflater control(patch, offset, h.controlSize);
  Inflater add(patch, offset + h.controlSize, h.addSize);
  Inflater extra(patch, offset + h.controlSize + h.addSize, h.extraSize);
  IXO_TRY(control.Init());
  IXO_TRY(add.Init());
  IXO_TRY(extra.Init());
  const uint64_t oldSize = old.Size();
  uint64_t oldPos = h.oldStart;
  uint64_t produced = 0;
  while (produced < h.newLength) {
    uint64_t addLen = 0, copyLen = 0, seekRaw = 0;
    IXO_TRY(control.ReadVarint(&addLen));
    IXO_TRY(control.ReadVarint(&copyLen));
    IXO_TRY(control.ReadVarint(&seekRaw));
    if (addLen + copyLen == 0) return DecodeResult::kCorrupt;  // an instruction must make progress
    if (addLen > h.newLength - produced || copyLen > h.newLength - produced - addLen) return DecodeResult::kCorrupt;
    if (oldPos > oldSize || addLen > oldSize - oldPos) return DecodeResult::kCorrupt;
    for (uint64_t done = 0; done < addLen;) {
      const size_t n = static_cast<size_t>(addLen - done < kWorkChunk ? addLen - done : kWorkChunk);
      if (old.ReadAt(oldPos + done, bufA.data(), n) != FsError::kOk) return DecodeResult::kOldRead;
      IXO_TRY(add.Read(bufB.data(), n));
      for (size_t i = 0; i < n; ++i) bufA[i] = static_cast<unsigned char>(bufA[i] + bufB[i]);
      if (!out.Put(bufA.data(), n)) return DecodeResult::kSinkFailed;
      done += n;
    }
    oldPos += addLen;
    for (uint64_t done = 0; done < copyLen;) {
      const size_t n = static_cast<size_t>(copyLen - done < kWorkChunk ? copyLen - done : kWorkChunk);
      IXO_TRY(extra.Read(bufA.data(), n));
      if (!out.Put(bufA.data(), n)) return DecodeResult::kSinkFailed;
      done += n;
    }
    produced += addLen + copyLen;
    const int64_t seek = UnZigZag(seekRaw);
    // The position may leave the old file between instructions only to come back before
    // the next add; it is checked there. Keep it from wrapping.
    if (seek < 0 ? static_cast<uint64_t>(-(seek + 1)) + 1 > oldPos : static_cast<uint64_t>(seek) > (uint64_t{1} << 62)) {
      return DecodeResult::kCorrupt;
    }
    oldPos += static_cast<uint64_t>(seek);
  }
  if (!control.FullyConsumed() || !add.FullyConsumed() || !extra.FullyConsumed()) return DecodeResult::kCorrupt;
  return DecodeResult::kOk;
}

}  // namespace

DecodeResult DecodeDelta(InputFile& patch, uint64_t offset, uint64_t size, InputFile* oldFile, uint64_t expected,
                         ByteSink& out) {
  EmptyInput empty;
  InputFile& old = oldFile ? *oldFile : empty;
  std::vector<unsigned char> bufA, bufB;
  try {
    bufA.resize(kWorkChunk);
    bufB.resize(kWorkChunk);
  } catch (const std::bad_alloc&) {
    return DecodeResult::kNoMemory;
  }
  uint64_t produced = 0;
  uint64_t pos = 0;
  while (pos < size) {
    unsigned char raw[kSegmentHeaderSize];
    if (size - pos < kSegmentHeaderSize) return DecodeResult::kCorrupt;
    if (patch.ReadAt(offset + pos, raw, sizeof raw) != FsError::kOk) return DecodeResult::kPatchRead;
    ByteReader r(raw, sizeof raw);
    SegmentHeader h;
    r.ReadU64(&h.newLength);
    r.ReadU64(&h.oldStart);
    r.ReadU32(&h.controlSize);
    r.ReadU32(&h.addSize);
    r.ReadU32(&h.extraSize);
    pos += kSegmentHeaderSize;
    const uint64_t streams = uint64_t{h.controlSize} + h.addSize + h.extraSize;
    if (streams > size - pos || h.newLength > expected - produced) return DecodeResult::kCorrupt;
    IXO_TRY(DecodeSegment(patch, offset + pos, h, old, bufA, bufB, out));
    pos += streams;
    produced += h.newLength;
  }
  return produced == expected ? DecodeResult::kOk : DecodeResult::kCorrupt;
}

}  // namespace ixo::engine
