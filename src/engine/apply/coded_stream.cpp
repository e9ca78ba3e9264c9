#include "apply/coded_stream.h"

#include <lzma.h>

#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "format/delta_format.h"

namespace ixo::engine {

namespace {

constexpr size_t kInputChunk = 64 << 10;
constexpr size_t kDecodedChunk = 16 << 10;
constexpr size_t kAheadPiece = 32 << 10;
// Pieces in flight. The streams that may have the large dictionaries (the add bytes and the
// extra bytes) carry most of the decoding: with room for half a MiB of output their worker
// runs on while the caller writes a file that takes little from them, instead of waiting.
constexpr size_t kAheadInputs = 2, kAheadOutputs = 3;
constexpr size_t kDeepAheadInputs = 4, kDeepAheadOutputs = 16;
constexpr uint32_t kDeepAheadFrom = 4u << 20;  // the stream's dictionary cap

}  // namespace

struct CodedStream::Lzma {
  lzma_stream strm = LZMA_STREAM_INIT;
  ~Lzma() { lzma_end(&strm); }
};

struct CodedStream::Ahead {
  struct Piece {
    std::vector<unsigned char> bytes;
    size_t begin = 0, end = 0;
  };
  std::vector<std::unique_ptr<Piece>> pieces;  // owns them all
  Piece* reading = nullptr;                    // the output piece the caller reads (caller only)
  // A read of the patch failed (caller only): the worker gets no more input, and the caller
  // reports the failure once it has used up what the worker made of the input before it.
  bool readFailed = false;

  // Shared, under mutex.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Piece*> freeIn, freeOut;
  std::deque<Piece*> toWorker, toCaller;
  bool inputEnded = false;  // the caller handed over the last input
  bool stop = false;        // the caller gave up: the worker leaves at once
  bool workerEnded = false;
  DecodeResult result = DecodeResult::kOk;  // the worker's failure, if any
  bool streamEnd = false;                   // the decoder reached the stream's end
  bool leftover = false;                    // with input after that end

  std::thread worker;  // last: started once everything above is in place

  // Puts a piece into the other side's queue and wakes it.
  template <class Queue>
  void Pass(Queue* queue, Piece* piece) {
    {
      std::lock_guard<std::mutex> lock(mutex);
      queue->push_back(piece);
    }
    changed.notify_all();
  }
};

CodedStream::CodedStream(InputFile& patch, uint64_t offset, uint64_t size, uint32_t maxDictionary,
                         uint64_t aheadFrom)
    : patch_(patch), next_(offset), left_(size), maxDictionary_(maxDictionary), wantAhead_(size >= aheadFrom) {}

CodedStream::~CodedStream() { StopAhead(); }

void CodedStream::StopAhead() {
  if (!ahead_) return;
  {
    std::lock_guard<std::mutex> lock(ahead_->mutex);
    ahead_->stop = true;
  }
  ahead_->changed.notify_all();
  if (ahead_->worker.joinable()) ahead_->worker.join();
}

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
    view_ = decoded_.data();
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
  if (wantAhead_ && std::thread::hardware_concurrency() > 1) StartAhead();
  return DecodeResult::kOk;
}

void CodedStream::StartAhead() {
  std::unique_ptr<Ahead> a;
  try {
    a.reset(new Ahead);
    const bool deep = maxDictionary_ >= kDeepAheadFrom;
    const size_t inputs = deep ? kDeepAheadInputs : kAheadInputs;
    const size_t outputs = deep ? kDeepAheadOutputs : kAheadOutputs;
    for (size_t i = 0; i < inputs + outputs; ++i) {
      a->pieces.push_back(std::make_unique<Ahead::Piece>());
      a->pieces.back()->bytes.resize(kAheadPiece);
      (i < inputs ? a->freeIn : a->freeOut).push_back(a->pieces.back().get());
    }
    // What is left of the first read goes first; it may be longer than a piece.
    Ahead::Piece* first = a->freeIn.back();
    a->freeIn.pop_back();
    first->bytes.assign(buffer_.begin() + static_cast<std::ptrdiff_t>(pos_), buffer_.begin() + static_cast<std::ptrdiff_t>(end_));
    first->end = first->bytes.size();
    a->toWorker.push_back(first);
    Ahead* raw = a.get();
    a->worker = std::thread([this, raw] { Work(*raw); });
  } catch (const std::bad_alloc&) {
    return;  // decode on this thread
  } catch (const std::system_error&) {
    return;
  }
  ahead_ = std::move(a);
  pos_ = end_;
  std::vector<unsigned char>().swap(buffer_);
  std::vector<unsigned char>().swap(decoded_);
  view_ = nullptr;
  decodedPos_ = decodedEnd_ = 0;
}

void CodedStream::Work(Ahead& a) {
  lzma_stream& strm = lzma_->strm;
  Ahead::Piece* in = nullptr;
  Ahead::Piece* out = nullptr;
  DecodeResult result = DecodeResult::kOk;
  bool streamEnd = false, leftover = false;
  for (;;) {
    if (in != nullptr && in->begin == in->end) {
      a.Pass(&a.freeIn, in);
      in = nullptr;
    }
    if (out != nullptr && out->end == out->bytes.size()) {
      a.Pass(&a.toCaller, out);
      out = nullptr;
    }
    bool inputEnded = false;
    {
      std::unique_lock<std::mutex> lock(a.mutex);
      a.changed.wait(lock, [&] {
        return a.stop || ((in != nullptr || !a.toWorker.empty() || a.inputEnded) && (out != nullptr || !a.freeOut.empty()));
      });
      if (a.stop) return;  // the caller is gone from this stream: nothing to report
      if (in == nullptr && !a.toWorker.empty()) {
        in = a.toWorker.front();
        a.toWorker.pop_front();
      }
      inputEnded = in == nullptr;
      if (out == nullptr) {
        out = a.freeOut.back();
        a.freeOut.pop_back();
        out->begin = out->end = 0;
      }
    }
    if (in != nullptr && in->begin == in->end) continue;
    // With no input left the decoder may still hold the last of the stream.
    const size_t had = in != nullptr ? in->end - in->begin : 0;
    strm.next_in = in != nullptr ? in->bytes.data() + in->begin : nullptr;
    strm.avail_in = had;
    strm.next_out = out->bytes.data() + out->end;
    strm.avail_out = out->bytes.size() - out->end;
    const lzma_ret rc = lzma_code(&strm, LZMA_RUN);
    const size_t used = had - strm.avail_in;
    const size_t made = out->bytes.size() - out->end - strm.avail_out;
    if (rc == LZMA_MEM_ERROR) {
      result = DecodeResult::kNoMemory;
      break;
    }
    if (rc != LZMA_OK && rc != LZMA_BUF_ERROR && rc != LZMA_STREAM_END) {
      result = DecodeResult::kCorrupt;
      break;
    }
    out->end += made;
    if (in != nullptr) in->begin += used;
    if (rc == LZMA_STREAM_END) {
      streamEnd = true;
      std::lock_guard<std::mutex> lock(a.mutex);
      leftover = (in != nullptr && in->begin < in->end) || !a.toWorker.empty();
      break;
    }
    if (inputEnded && used == 0 && made == 0) {
      result = DecodeResult::kCorrupt;  // the stream ends before its data
      break;
    }
  }
  {
    std::lock_guard<std::mutex> lock(a.mutex);
    if (out != nullptr && out->end > 0) a.toCaller.push_back(out);
    a.workerEnded = true;
    a.result = result;
    a.streamEnd = streamEnd;
    a.leftover = leftover;
  }
  a.changed.notify_all();
}

bool CodedStream::CanFeed() const { return left_ > 0 && !ahead_->readFailed && !ahead_->freeIn.empty(); }

void CodedStream::Feed() {
  Ahead& a = *ahead_;
  for (;;) {
    Ahead::Piece* slot = nullptr;
    {
      std::lock_guard<std::mutex> lock(a.mutex);
      if (left_ == 0 || a.readFailed) {
        if (a.inputEnded) return;
        a.inputEnded = true;
      } else if (!a.freeIn.empty()) {
        slot = a.freeIn.back();
        a.freeIn.pop_back();
      } else {
        return;
      }
    }
    if (slot == nullptr) {
      a.changed.notify_all();
      return;
    }
    slot->bytes.resize(kAheadPiece);
    const size_t take = left_ < kAheadPiece ? static_cast<size_t>(left_) : kAheadPiece;
    const FsError e = patch_.ReadAt(next_, slot->bytes.data(), take);
    if (e != FsError::kOk) {
      a.readFailed = true;
      {
        std::lock_guard<std::mutex> lock(a.mutex);
        a.freeIn.push_back(slot);
        a.inputEnded = true;
      }
      a.changed.notify_all();
      return;
    }
    next_ += take;
    left_ -= take;
    slot->begin = 0;
    slot->end = take;
    a.Pass(&a.toWorker, slot);
  }
}

std::unique_lock<std::mutex> CodedStream::AwaitWorker() {
  Ahead& a = *ahead_;
  for (;;) {
    Feed();
    std::unique_lock<std::mutex> lock(a.mutex);
    a.changed.wait(lock, [&] { return !a.toCaller.empty() || a.workerEnded || CanFeed(); });
    if (!a.toCaller.empty() || a.workerEnded) return lock;
  }
}

DecodeResult CodedStream::NextPiece() {
  Ahead& a = *ahead_;
  if (a.reading != nullptr) {
    a.Pass(&a.freeOut, a.reading);
    a.reading = nullptr;
    view_ = nullptr;
    decodedPos_ = decodedEnd_ = 0;
  }
  const std::unique_lock<std::mutex> lock = AwaitWorker();
  if (!a.toCaller.empty()) {
    a.reading = a.toCaller.front();
    a.toCaller.pop_front();
    view_ = a.reading->bytes.data();
    decodedPos_ = 0;
    decodedEnd_ = a.reading->end;
    return DecodeResult::kOk;
  }
  if (a.readFailed) return DecodeResult::kPatchRead;
  return a.result != DecodeResult::kOk ? a.result : DecodeResult::kCorrupt;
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
      std::memcpy(out, view_ + decodedPos_, k);
      decodedPos_ += k;
      out += k;
      n -= k;
      continue;
    }
    if (ahead_) {
      const DecodeResult r = NextPiece();
      if (r != DecodeResult::kOk) return r;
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
  const unsigned char* p = view_ + decodedPos_;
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
  if (ahead_) {
    // The worker must end at the stream's end with no output unread and no input left.
    Ahead& a = *ahead_;
    const std::unique_lock<std::mutex> lock = AwaitWorker();
    if (!a.toCaller.empty()) return false;
    return !a.readFailed && a.result == DecodeResult::kOk && a.streamEnd && !a.leftover && left_ == 0;
  }
  if (stored_) return Exhausted();
  if (!ended_) {
    unsigned char probe;
    if (Read(&probe, 1) != DecodeResult::kCorrupt || !ended_) return false;
  }
  return Exhausted();
}

}  // namespace ixo::engine
