#include "apply/stream_decoder.h"

#include <zlib.h>

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "format/byte_reader.h"
#include "format/delta_format.h"

namespace ixo::engine {

namespace {

constexpr size_t kInputChunk = 64 << 10;
constexpr size_t kWorkChunk = 256 << 10;

// Encoded bytes of one stream, fetched from a window of the patch file in chunks.
class PatchWindow {
 public:
  PatchWindow(InputFile& patch, uint64_t offset, uint64_t size) : patch_(patch), next_(offset), left_(size) {}
  DecodeResult Init() {
    try {
      buffer_.resize(kInputChunk);
    } catch (const std::bad_alloc&) {
      return DecodeResult::kNoMemory;
    }
    return DecodeResult::kOk;
  }
  // Makes at least one byte available unless the window is exhausted.
  DecodeResult Fill() {
    if (pos_ < end_ || left_ == 0) return DecodeResult::kOk;
    const size_t take = left_ < kInputChunk ? static_cast<size_t>(left_) : kInputChunk;
    if (patch_.ReadAt(next_, buffer_.data(), take) != FsError::kOk) return DecodeResult::kPatchRead;
    next_ += take;
    left_ -= take;
    pos_ = 0;
    end_ = take;
    return DecodeResult::kOk;
  }
  // The buffered bytes, for zlib, which consumes them in place.
  unsigned char* data() { return buffer_.data() + pos_; }
  size_t available() const { return end_ - pos_; }
  void Consume(size_t n) { pos_ += n; }
  bool Exhausted() const { return pos_ == end_ && left_ == 0; }

 private:
  InputFile& patch_;
  uint64_t next_;
  uint64_t left_;
  std::vector<unsigned char> buffer_;
  size_t pos_ = 0, end_ = 0;
};

// One decoded stream of a segment, handed out in exact amounts.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual DecodeResult Init() = 0;
  // Exactly n bytes, or an error (a stream that ends early is corrupt).
  virtual DecodeResult Read(void* dst, size_t n) = 0;
  // True when the stream has ended exactly at the end of its bytes, with nothing unread.
  virtual bool FullyConsumed() = 0;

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
};

class InflateStream : public Stream {
 public:
  InflateStream(InputFile& patch, uint64_t offset, uint64_t size) : in_(patch, offset, size) {}
  ~InflateStream() override {
    if (initialized_) inflateEnd(&z_);
  }

  DecodeResult Init() override {
    const DecodeResult r = in_.Init();
    if (r != DecodeResult::kOk) return r;
    const int rc = inflateInit2(&z_, -15);  // raw deflate: the patch carries its own checksums
    if (rc == Z_MEM_ERROR) return DecodeResult::kNoMemory;
    if (rc != Z_OK) return DecodeResult::kCorrupt;
    initialized_ = true;
    return DecodeResult::kOk;
  }

  DecodeResult Read(void* dst, size_t n) override {
    z_.next_out = static_cast<Bytef*>(dst);
    while (n > 0) {
      if (ended_) return DecodeResult::kCorrupt;
      const DecodeResult fr = in_.Fill();
      if (fr != DecodeResult::kOk) return fr;
      // Called even with no input left: zlib may still hold the last bits of the stream.
      const size_t had = in_.available();
      z_.next_in = in_.data();
      z_.avail_in = static_cast<uInt>(had);
      const uInt want = n > (1u << 30) ? (1u << 30) : static_cast<uInt>(n);
      z_.avail_out = want;
      const int rc = inflate(&z_, Z_NO_FLUSH);
      in_.Consume(had - z_.avail_in);
      n -= want - z_.avail_out;
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc == Z_MEM_ERROR) {
        return DecodeResult::kNoMemory;
      } else if (rc == Z_BUF_ERROR) {
        if (had == 0) return DecodeResult::kCorrupt;  // the stream ends before its data
      } else if (rc != Z_OK) {
        return DecodeResult::kCorrupt;
      }
    }
    return DecodeResult::kOk;
  }

  bool FullyConsumed() override {
    if (!ended_) {
      unsigned char probe;
      if (Read(&probe, 1) != DecodeResult::kCorrupt || !ended_) return false;
    }
    return in_.Exhausted();
  }

 private:
  PatchWindow in_;
  z_stream z_{};
  bool initialized_ = false;
  bool ended_ = false;
};

// The add stream, rebuilt from its runs and its non-zero bytes.
class AddStream : public Stream {
 public:
  AddStream(InputFile& patch, uint64_t runsOffset, uint64_t runsSize, uint64_t bytesOffset, uint64_t bytesSize)
      : runs_(patch, runsOffset, runsSize), bytes_(patch, bytesOffset, bytesSize) {}

  DecodeResult Init() override {
    const DecodeResult r = runs_.Init();
    return r != DecodeResult::kOk ? r : bytes_.Init();
  }

  DecodeResult Read(void* dst, size_t n) override {
    auto* p = static_cast<unsigned char*>(dst);
    while (n > 0) {
      if (zeros_ == 0 && nonZero_ == 0) {
        DecodeResult r = runs_.ReadVarint(&zeros_);
        if (r == DecodeResult::kOk) r = runs_.ReadVarint(&nonZero_);
        if (r != DecodeResult::kOk) return r;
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
        const DecodeResult r = bytes_.Read(p, k);
        if (r != DecodeResult::kOk) return r;
        nonZero_ -= k;
        p += k;
        n -= k;
      }
    }
    return DecodeResult::kOk;
  }

  bool FullyConsumed() override {
    return zeros_ == 0 && nonZero_ == 0 && runs_.FullyConsumed() && bytes_.FullyConsumed();
  }

 private:
  InflateStream runs_;
  InflateStream bytes_;
  uint64_t zeros_ = 0, nonZero_ = 0;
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
  const uint64_t runsAt = offset + h.controlSize, bytesAt = runsAt + h.runsSize, extraAt = bytesAt + h.bytesSize;
  std::unique_ptr<Stream> controlStream, addStream, extraStream;
  try {
    controlStream.reset(new InflateStream(patch, offset, h.controlSize));
    addStream.reset(new AddStream(patch, runsAt, h.runsSize, bytesAt, h.bytesSize));
    extraStream.reset(new InflateStream(patch, extraAt, h.extraSize));
  } catch (const std::bad_alloc&) {
    return DecodeResult::kNoMemory;
  }
  Stream& control = *controlStream;
  Stream& add = *addStream;
  Stream& extra = *extraStream;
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
    unsigned char raw[kMaxSegmentHeaderSize];
    const size_t avail = static_cast<size_t>(size - pos < sizeof raw ? size - pos : sizeof raw);
    if (patch.ReadAt(offset + pos, raw, avail) != FsError::kOk) return DecodeResult::kPatchRead;
    ByteReader r(raw, avail);
    SegmentHeader h;
    if (!r.ReadVarint(&h.newLength) || !r.ReadVarint(&h.oldStart) || !r.ReadVarint(&h.controlSize) ||
        !r.ReadVarint(&h.runsSize) || !r.ReadVarint(&h.bytesSize) || !r.ReadVarint(&h.extraSize)) {
      return DecodeResult::kCorrupt;
    }
    pos += r.position();
    const uint64_t left = size - pos;
    if (h.controlSize > left || h.runsSize > left - h.controlSize ||
        h.bytesSize > left - h.controlSize - h.runsSize ||
        h.extraSize > left - h.controlSize - h.runsSize - h.bytesSize) {
      return DecodeResult::kCorrupt;
    }
    const uint64_t streams = h.controlSize + h.runsSize + h.bytesSize + h.extraSize;
    if (h.newLength == 0 || h.newLength > expected - produced) return DecodeResult::kCorrupt;
    IXO_TRY(DecodeSegment(patch, offset + pos, h, old, bufA, bufB, out));
    pos += streams;
    produced += h.newLength;
  }
  return produced == expected ? DecodeResult::kOk : DecodeResult::kCorrupt;
}

}  // namespace ixo::engine
