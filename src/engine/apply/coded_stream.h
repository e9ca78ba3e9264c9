// One coded stream of the patch (delta_format.h): stored bytes or raw LZMA2, read from a
// window of the patch file in 64 KiB pieces and handed out in exact amounts. The LZMA2
// dictionary, the only large allocation, is at most the cap the caller gives.
//
// An LZMA2 stream of at least `aheadFrom` stored bytes is decoded ahead of the reads by a
// worker thread when the machine has two cores, so that its decoding runs beside the rest
// of apply. Only the calling thread reads the patch: it hands the worker the input in
// pieces (two of 32 KiB in flight) and takes the output back in pieces (three of 32 KiB;
// four and sixteen for a stream whose dictionary cap is 4 MiB or more).
// The results are the same as without the worker, read for read; the destructor stops and
// joins it in any state.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "apply/file_system.h"

namespace ixo::engine {

enum class DecodeResult {
  kOk,
  kCorrupt,       // the payload is malformed or does not match its record
  kPatchRead,     // the patch file could not be read
  kOldRead,       // the old file could not be read
  kSinkFailed,    // the sink refused bytes
  kNoMemory,
};

class CodedStream {
 public:
  CodedStream(InputFile& patch, uint64_t offset, uint64_t size, uint32_t maxDictionary,
              uint64_t aheadFrom = UINT64_MAX);
  ~CodedStream();
  CodedStream(const CodedStream&) = delete;
  CodedStream& operator=(const CodedStream&) = delete;

  // Reads the coder and its settings: kCorrupt for an unknown coder or a dictionary over the
  // cap. Starts the worker where it applies (without one when no thread can be made).
  DecodeResult Init();
  // Exactly n bytes, or an error (a stream that ends early is corrupt).
  DecodeResult Read(void* dst, size_t n);
  DecodeResult ReadVarint(uint64_t* v);
  // True when the stream has ended exactly at the end of its bytes, with nothing unread.
  bool FullyConsumed();

  // Whether a worker decodes this stream (for tests).
  bool decodingAhead() const { return ahead_ != nullptr; }

 private:
  struct Ahead;
  DecodeResult Fill();
  void StartAhead();
  void StopAhead();
  void Work(Ahead& a);  // the worker
  // Caller side of the worker: hands it input while there is room (a failed read ends its
  // input), and takes the next decoded piece (kCorrupt when the stream ended before it).
  void Feed();
  bool CanFeed() const;  // under the worker's mutex
  // Feeds the worker until it has handed back a piece or ended; returns holding its mutex.
  std::unique_lock<std::mutex> AwaitWorker();
  DecodeResult NextPiece();
  // Decodes into dst as much as there is room for (at least one byte), or fails.
  DecodeResult Decode(unsigned char* dst, size_t room, size_t* made);
  size_t available() const { return end_ - pos_; }
  bool Exhausted() const { return pos_ == end_ && left_ == 0; }

  InputFile& patch_;
  uint64_t next_;
  uint64_t left_;
  uint32_t maxDictionary_;
  bool wantAhead_;  // the stream is long enough for the worker
  std::vector<unsigned char> buffer_;
  size_t pos_ = 0, end_ = 0;
  // Decoded bytes not yet handed out: small reads (a varint) do not each run the decoder.
  // `view_` is decoded_ or, with the worker, the piece it handed back last.
  std::vector<unsigned char> decoded_;
  const unsigned char* view_ = nullptr;
  size_t decodedPos_ = 0, decodedEnd_ = 0;
  bool stored_ = true;
  bool ended_ = false;
  struct Lzma;  // liblzma's decoder state
  std::unique_ptr<Lzma> lzma_;
  std::unique_ptr<Ahead> ahead_;  // stopped before lzma_ goes
};

}  // namespace ixo::engine
