// The Unprojector and the SHA-256 of its output on a second thread, so that they run beside
// the payload's decoding instead of after it.
//
// Put takes the projected bytes of the new file on the calling thread, in pieces of any
// size, and hands them on in chunks to a worker that unprojects and hashes them. The
// original bytes come back, in order, to `out` on the calling thread, inside later Put
// calls and Finish: only the calling thread ever touches `out` (and, through it, files and
// progress callbacks); the worker computes and nothing else. A failure on either side
// stops both, and the destructor stops and joins the worker whatever state it is in, also
// while an exception from `out` unwinds.
//
// Memory: 2 * kParallelChunks chunks of `chunkSize` bytes and the Unprojector's buffer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "exe/projection.h"
#include "format/sha256.h"

namespace ixo::engine {

inline constexpr size_t kParallelChunks = 3;
inline constexpr size_t kParallelChunkSize = 256 * 1024;

class ParallelUnprojector : public ByteSink {
 public:
  // Starts the worker; throws std::system_error when no thread can be made (the caller
  // then unprojects on its own thread) and std::bad_alloc.
  ParallelUnprojector(const ReferenceProjection& projection, ByteSink& out, size_t chunkSize = kParallelChunkSize);
  ~ParallelUnprojector() override;
  ParallelUnprojector(const ParallelUnprojector&) = delete;
  ParallelUnprojector& operator=(const ParallelUnprojector&) = delete;

  // false when more than newSize bytes arrive, the worker failed or `out` refused bytes;
  // every later call fails too.
  bool Put(const void* data, size_t n) override;

  // Waits for the worker and passes the rest to `out`: true when exactly newSize bytes came
  // in and every one of them reached `out`.
  bool Finish();

  // SHA-256 of the bytes that reached `out`; meaningful once Finish returned true.
  const Digest& digest() const { return digest_; }

 private:
  struct Chunk {
    std::vector<unsigned char> bytes;
    size_t size = 0;
  };
  // The worker's end of the Unprojector: hashes and fills the chunks that go back.
  class Collector : public ByteSink {
   public:
    explicit Collector(ParallelUnprojector& owner) : owner_(owner) {}
    bool Put(const void* data, size_t n) override { return owner_.Collect(data, n); }

   private:
    ParallelUnprojector& owner_;
  };

  void Work();
  bool Collect(const void* data, size_t n);  // worker side
  // Caller side: passes the chunks that came back to `out`; with `wait`, first waits until
  // one came back, an input chunk is free or the worker has ended.
  bool TakeBack(bool wait);
  // Copies what fits of the n bytes at *bytes into `chunk` and moves both on; true when the
  // chunk is full.
  bool Append(Chunk* chunk, const unsigned char** bytes, size_t* n) const;
  // Puts a full chunk into the other thread's queue and wakes it.
  void HandOver(std::deque<Chunk*>* queue, Chunk* chunk);
  bool Fail();

  ByteSink& out_;
  const size_t chunkSize_;
  const uint64_t newSize_;
  uint64_t received_ = 0;
  bool failed_ = false;
  Chunk* filling_ = nullptr;  // the input chunk the caller fills
  Digest digest_{};

  // Worker only.
  Collector collector_;
  Unprojector unprojector_;
  Sha256 sha_;
  Chunk* output_ = nullptr;  // the chunk the worker fills

  // Shared, under mutex_.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<Chunk>> chunks_;  // owns them all
  std::vector<Chunk*> freeIn_, freeOut_;
  std::deque<Chunk*> toWorker_, toCaller_;
  bool inputEnded_ = false;  // the caller sent its last chunk
  bool stop_ = false;        // the caller gave up: the worker leaves at once
  bool workerEnded_ = false;
  bool workerOk_ = false;

  std::thread worker_;  // last: started once everything above is in place
};

}  // namespace ixo::engine
