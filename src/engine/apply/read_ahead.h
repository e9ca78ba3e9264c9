// An old file as a delta reads it: many short reads, mostly moving forward (each add run of
// the control stream is one). ReadAheadInput serves them from one window of the file, read
// at once, instead of one system call per run.
#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "apply/file_system.h"

namespace ixo::engine {

class ReadAheadInput : public InputFile {
 public:
  static constexpr size_t kWindow = 256 << 10;

  explicit ReadAheadInput(std::unique_ptr<InputFile> file) : file_(std::move(file)) {}

  uint64_t Size() const override { return file_->Size(); }

  FsError ReadAt(uint64_t offset, void* dst, size_t n) override {
    if (n == 0) return FsError::kOk;
    if (offset >= start_ && offset - start_ <= filled_ && n <= filled_ - (offset - start_)) {
      std::memcpy(dst, window_.data() + (offset - start_), n);
      return FsError::kOk;
    }
    const uint64_t size = file_->Size();
    if (n >= kWindow / 2 || offset > size || n > size - offset) return file_->ReadAt(offset, dst, n);
    if (window_.empty()) window_.resize(kWindow);
    const uint64_t take = std::min<uint64_t>(kWindow, size - offset);
    filled_ = 0;
    const FsError e = file_->ReadAt(offset, window_.data(), static_cast<size_t>(take));
    if (e != FsError::kOk) return e;
    start_ = offset;
    filled_ = static_cast<size_t>(take);
    std::memcpy(dst, window_.data(), n);
    return FsError::kOk;
  }

 private:
  std::unique_ptr<InputFile> file_;
  std::vector<unsigned char> window_;
  uint64_t start_ = 0;
  size_t filled_ = 0;  // window_[0, filled_) holds the file from start_
};

}  // namespace ixo::engine
