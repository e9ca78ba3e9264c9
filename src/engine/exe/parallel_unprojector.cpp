/*
 * Runs the Unprojector and its SHA-256 on a worker thread, with a fixed pool of chunks that cycle
 * through four lists guarded by one mutex. The caller takes a chunk from freeIn_, fills it and
 * queues it on toWorker_. The worker unprojects that chunk, returns it to freeIn_, and its
 * Collector fills chunks from freeOut_ and queues them on toCaller_. TakeBack on the caller's side
 * writes those chunks to out_ and returns them to freeOut_. A single condition variable announces
 * every change, so each wait rechecks its own predicate.
 */
#include "exe/parallel_unprojector.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace ixo::engine {

// At least one byte per chunk, so Append always makes progress.
ParallelUnprojector::ParallelUnprojector(const ReferenceProjection& projection, ByteSink& out, size_t chunkSize)
    : out_(out),
      chunkSize_(std::max<size_t>(chunkSize, 1)),
      newSize_(projection.newSize()),
      collector_(*this),
      unprojector_(projection, collector_) {
  if (!sha_.ok()) throw std::bad_alloc();
  // Half the pool starts as input chunks and half as output chunks.
  for (size_t i = 0; i < 2 * kParallelChunks; ++i) {
    chunks_.push_back(std::make_unique<Chunk>());
    chunks_.back()->bytes.resize(chunkSize_);
    (i < kParallelChunks ? freeIn_ : freeOut_).push_back(chunks_.back().get());
  }
  // The worker starts only after every member it touches has been built.
  worker_ = std::thread([this] { Work(); });
}

ParallelUnprojector::~ParallelUnprojector() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock, so a worker between checking its predicate and waiting cannot miss the
    // stop.
    stop_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

bool ParallelUnprojector::Append(Chunk* chunk, const unsigned char** bytes, size_t* n) const {
  // Takes only as many bytes as still fit in the chunk.
  const size_t take = std::min(*n, chunkSize_ - chunk->size);
  std::memcpy(chunk->bytes.data() + chunk->size, *bytes, take);
  chunk->size += take;
  *bytes += take;
  *n -= take;
  return chunk->size == chunkSize_;
}

void ParallelUnprojector::HandOver(std::deque<Chunk*>* queue, Chunk* chunk) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue->push_back(chunk);
  }
  changed_.notify_all();
}

bool ParallelUnprojector::Fail() {
  failed_ = true;
  return false;
}

bool ParallelUnprojector::Put(const void* data, size_t n) {
  // Written as a subtraction so that received_ + n cannot overflow.
  if (failed_ || n > newSize_ - received_) return Fail();
  received_ += n;
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (n > 0) {
    while (filling_ == nullptr) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!freeIn_.empty()) {
          filling_ = freeIn_.back();
          freeIn_.pop_back();
          filling_->size = 0;
          break;
        }
      }
      // Passing returned output to out_ frees output chunks, which lets the worker go on and free
      // input chunks. Without this, the worker would wait on freeOut_ while the caller waited on
      // freeIn_, and neither would move.
      if (!TakeBack(true)) return Fail();
    }
    if (Append(filling_, &bytes, &n)) {
      HandOver(&toWorker_, filling_);
      filling_ = nullptr;
    }
  }
  // Flushes whatever came back without blocking; this also fails once the worker has ended badly.
  return TakeBack(false) || Fail();
}

bool ParallelUnprojector::TakeBack(bool wait) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (wait) {
    changed_.wait(lock, [&] { return !toCaller_.empty() || !freeIn_.empty() || workerEnded_; });
  }
  while (!toCaller_.empty()) {
    Chunk* chunk = toCaller_.front();
    toCaller_.pop_front();
    lock.unlock();
    const bool taken = out_.Put(chunk->bytes.data(), chunk->size);
    lock.lock();
    freeOut_.push_back(chunk);
    changed_.notify_all();
    if (!taken) return false;
  }
  return !(workerEnded_ && !workerOk_);
}

bool ParallelUnprojector::Finish() {
  if (failed_) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The last, partly filled chunk goes to the worker too.
    if (filling_ != nullptr) toWorker_.push_back(filling_);
    filling_ = nullptr;
    inputEnded_ = true;
  }
  changed_.notify_all();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return !toCaller_.empty() || workerEnded_; });
      // Output is queued before workerEnded_ is set, so an empty queue here means nothing is left.
      if (toCaller_.empty()) break;  // the worker ended and everything it made is out
    }
    if (!TakeBack(false)) return Fail();
  }
  // Has no join to wait for beyond this point, because the worker has already set workerEnded_; a
  // second join in the destructor is skipped because the thread is no longer joinable.
  worker_.join();
  return workerOk_ || Fail();
}

bool ParallelUnprojector::Collect(const void* data, size_t n) {
  // Hashes exactly the bytes that go back, in order, so the digest covers what reaches out_.
  sha_.Update(data, n);
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (n > 0) {
    if (output_ == nullptr) {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return stop_ || !freeOut_.empty(); });
      // Returning false makes the Unprojector's Put fail, so Work leaves its loop.
      if (stop_) return false;
      output_ = freeOut_.back();
      freeOut_.pop_back();
      output_->size = 0;
    }
    if (Append(output_, &bytes, &n)) {
      HandOver(&toCaller_, output_);
      output_ = nullptr;
    }
  }
  return true;
}

void ParallelUnprojector::Work() {
  bool ok = true;
  try {
    for (;;) {
      Chunk* in = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || !toWorker_.empty() || inputEnded_; });
        if (stop_) {
          ok = false;
          break;
        }
        // The queue is empty and inputEnded_ is set: every input chunk has been processed.
        if (toWorker_.empty()) break;  // the input ended
        in = toWorker_.front();
        toWorker_.pop_front();
      }
      // Unprojector::Put copies the bytes into its own buffer, so the chunk can return to freeIn_
      // right afterwards.
      ok = unprojector_.Put(in->bytes.data(), in->size);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        freeIn_.push_back(in);
      }
      changed_.notify_all();
      if (!ok) break;
    }
    if (ok) ok = unprojector_.Finish();
    if (ok) digest_ = sha_.Finish();
  } catch (...) {
    ok = false;  // nothing may leave the thread; the caller sees the failure
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The final partial output chunk is passed on only on success.
    if (ok && output_ != nullptr && output_->size > 0) toCaller_.push_back(output_);
    output_ = nullptr;
    workerEnded_ = true;
    workerOk_ = ok;
  }
  changed_.notify_all();
}

}  // namespace ixo::engine
