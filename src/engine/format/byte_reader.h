// Bounds-checked reading of untrusted bytes. Every Read* checks that the bytes exist
// before it touches them; a failed read returns false, leaves its output untouched and
// leaves the reader failed (every later read fails too), so a parser may check once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace ixo::engine {

class ByteReader {
 public:
  ByteReader(const unsigned char* data, size_t size) : data_(data), size_(size) {}

  size_t remaining() const { return failed_ ? 0 : size_ - pos_; }
  size_t position() const { return pos_; }
  bool failed() const { return failed_; }

  bool ReadU8(uint8_t* v) { return ReadLE(v, 1); }
  bool ReadU16(uint16_t* v) { return ReadLE(v, 2); }
  bool ReadU32(uint32_t* v) { return ReadLE(v, 4); }
  bool ReadU64(uint64_t* v) { return ReadLE(v, 8); }

  // LEB128, at most 10 bytes, no bits beyond 64.
  bool ReadVarint(uint64_t* v) {
    uint64_t x = 0;
    for (int shift = 0; shift < 70; shift += 7) {
      if (!Need(1)) return false;
      const uint8_t b = data_[pos_++];
      if (shift == 63 && b > 1) {
        failed_ = true;
        return false;
      }
      x |= static_cast<uint64_t>(b & 0x7F) << shift;
      if ((b & 0x80) == 0) {
        *v = x;
        return true;
      }
    }
    failed_ = true;
    return false;
  }

  bool ReadBytes(void* dst, size_t n) {
    if (!Need(n)) return false;
    std::memcpy(dst, data_ + pos_, n);
    pos_ += n;
    return true;
  }

  bool ReadString(std::string* s, size_t n) {
    if (!Need(n)) return false;
    s->assign(reinterpret_cast<const char*>(data_ + pos_), n);
    pos_ += n;
    return true;
  }

 private:
  bool Need(size_t n) {
    if (failed_ || n > size_ - pos_) {
      failed_ = true;
      return false;
    }
    return true;
  }

  template <typename T>
  bool ReadLE(T* v, size_t n) {
    if (!Need(n)) return false;
    uint64_t x = 0;
    for (size_t i = 0; i < n; ++i) x |= static_cast<uint64_t>(data_[pos_ + i]) << (8 * i);
    pos_ += n;
    *v = static_cast<T>(x);
    return true;
  }

  const unsigned char* data_;
  size_t size_;
  size_t pos_ = 0;
  bool failed_ = false;
};

// Appends little-endian integers and bytes to a buffer.
class ByteWriter {
 public:
  explicit ByteWriter(std::string* out) : out_(out) {}
  void U8(uint8_t v) { out_->push_back(static_cast<char>(v)); }
  void U16(uint16_t v) { LE(v, 2); }
  void U32(uint32_t v) { LE(v, 4); }
  void U64(uint64_t v) { LE(v, 8); }
  void Bytes(const void* p, size_t n) { out_->append(static_cast<const char*>(p), n); }

 private:
  void LE(uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) out_->push_back(static_cast<char>(v >> (8 * i)));
  }
  std::string* out_;
};

}  // namespace ixo::engine
