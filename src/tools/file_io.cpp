#include "file_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "boot_ini.h"

namespace ixo::tools {

int32_t ReadClientBuild(const std::string& clientDir) {
  std::FILE* f = std::fopen((clientDir + "/boot.ini").c_str(), "rb");
  if (!f) return 0;
  char data[kBootIniReadSize];
  const size_t n = std::fread(data, 1, sizeof data, f);
  std::fclose(f);
  return ParseClientBuild(data, n);
}

FileSource::FileSource(const std::string& path) {
  file_ = std::fopen(path.c_str(), "rb");
  if (!file_) {
    error_ = std::strerror(errno);
    return;
  }
  if (fseeko(file_, 0, SEEK_END) != 0) {
    error_ = std::strerror(errno);
    std::fclose(file_);
    file_ = nullptr;
    return;
  }
  size_ = static_cast<uint64_t>(ftello(file_));
}

FileSource::~FileSource() {
  if (file_) std::fclose(file_);
}

bool FileSource::ReadAt(uint64_t offset, void* dst, size_t n) {
  if (!file_ || offset > size_ || n > size_ - offset) return false;
  if (fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
  return std::fread(dst, 1, n, file_) == n;
}

AtomicFileWriter::AtomicFileWriter(const std::string& path) : path_(path), tempPath_(path + ".partial") {
  file_ = std::fopen(tempPath_.c_str(), "wb");
  if (!file_) error_ = std::strerror(errno);
}

AtomicFileWriter::~AtomicFileWriter() {
  if (file_) {
    std::fclose(file_);
    std::remove(tempPath_.c_str());
  }
}

bool AtomicFileWriter::Fail(const std::string& what) {
  if (error_.empty()) error_ = what + ": " + std::strerror(errno);
  return false;
}

bool AtomicFileWriter::Write(const void* data, size_t n) {
  if (!file_) return false;
  if (n && std::fwrite(data, 1, n, file_) != n) return Fail("write");
  return true;
}

bool AtomicFileWriter::WriteZeros(uint64_t n) {
  static const unsigned char zeros[65536] = {};
  while (n > 0) {
    const size_t chunk = n < sizeof zeros ? static_cast<size_t>(n) : sizeof zeros;
    if (!Write(zeros, chunk)) return false;
    n -= chunk;
  }
  return true;
}

bool AtomicFileWriter::CopyFrom(const std::string& path) {
  std::FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) return Fail("open " + path);
  std::vector<unsigned char> buffer(1 << 20);
  bool ok = true;
  for (;;) {
    const size_t n = std::fread(buffer.data(), 1, buffer.size(), in);
    if (n > 0 && !Write(buffer.data(), n)) {
      ok = false;
      break;
    }
    if (n < buffer.size()) {
      if (std::ferror(in)) ok = Fail("read " + path);
      break;
    }
  }
  std::fclose(in);
  return ok;
}

bool AtomicFileWriter::Commit() {
  if (!file_) return false;
  const bool flushed = std::fflush(file_) == 0 && fsync(fileno(file_)) == 0;
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (!flushed || !closed) {
    std::remove(tempPath_.c_str());
    return Fail("flush " + tempPath_);
  }
  if (std::rename(tempPath_.c_str(), path_.c_str()) != 0) {
    Fail("rename to " + path_);
    std::remove(tempPath_.c_str());
    return false;
  }
  return true;
}

}  // namespace ixo::tools
