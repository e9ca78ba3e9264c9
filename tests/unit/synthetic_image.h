// Synthetic executables for the executable stage's tests and fuzz seeds: a PE32, PE32+,
// ELF32 or ELF64 image whose one code range holds `code`, followed by `data`; and a
// "code moved" pair, an old program and the same program with bytes inserted in the
// middle of its code and every reference that crosses the insertion adjusted.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "exe/image_layout.h"
#include "synthetic_pe.h"

namespace ixo::test {

using Bytes = std::vector<unsigned char>;

inline void StoreLE16(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

// Where MakeImage puts the code.
inline uint32_t CodeOffset(engine::ImageKind kind) {
  return kind == engine::ImageKind::kPe32 || kind == engine::ImageKind::kPe64 ? 0x200 : 0x100;
}

inline Bytes MakeImage(engine::ImageKind kind, const Bytes& code, const Bytes& data) {
  using engine::ImageKind;
  Bytes image;
  const uint32_t codeSize = static_cast<uint32_t>(code.size());
  if (kind == ImageKind::kPe32 || kind == ImageKind::kPe64) {
    image = MinimalPe(0x200);
    if (kind == ImageKind::kPe64) {
      StoreLE16(&image[0x84], 0x8664);
      StoreLE16(&image[kOptionalHeader], 0x20B);
    }
    AddSection(image, 0x1000, 0x200, codeSize);
    StoreLE32(&image[kSectionTable + 36], 0x60000020);  // code, execute, read
  } else {
    const bool is64 = kind == ImageKind::kElf64;
    image.assign(0x100, 0);
    image[0] = 0x7F, image[1] = 'E', image[2] = 'L', image[3] = 'F';
    image[4] = is64 ? 2 : 1;  // class
    image[5] = 1;             // little-endian
    image[6] = 1;
    StoreLE16(&image[16], 3);  // ET_DYN
    StoreLE16(&image[18], is64 ? 62 : 3);
    const size_t ph = is64 ? 64 : 52;
    if (is64) {
      StoreLE32(&image[32], static_cast<uint32_t>(ph));  // e_phoff (low half)
      StoreLE16(&image[54], 56);
      StoreLE16(&image[56], 1);
      StoreLE32(&image[ph], 1);       // PT_LOAD
      StoreLE32(&image[ph + 4], 5);   // R X
      StoreLE32(&image[ph + 8], 0x100);
      StoreLE32(&image[ph + 32], codeSize);
    } else {
      StoreLE32(&image[28], static_cast<uint32_t>(ph));
      StoreLE16(&image[42], 32);
      StoreLE16(&image[44], 1);
      StoreLE32(&image[ph], 1);
      StoreLE32(&image[ph + 4], 0x100);
      StoreLE32(&image[ph + 16], codeSize);
      StoreLE32(&image[ph + 24], 5);
    }
  }
  image.insert(image.end(), code.begin(), code.end());
  image.insert(image.end(), data.begin(), data.end());
  return image;
}

// A small program: instructions of a few kinds with label targets, assembled at will.
struct Program {
  enum Kind { kFiller, kCall, kJmp, kJcc, kLeaRip };
  struct Instruction {
    Kind kind;
    uint32_t target;  // an instruction index (branches), a data offset (kLeaRip), a seed (kFiller)
    uint32_t filler;  // bytes of filler
  };
  std::vector<Instruction> code;
  Bytes data;

  // Filler bytes start no site: push, pop, nop and ret are in no opcode table.
  static unsigned char FillerByte(uint32_t i) {
    static const unsigned char kBytes[] = {0x90, 0x55, 0x5D, 0xC3, 0x50, 0x53, 0x5B, 0x58};
    return kBytes[i % sizeof kBytes];
  }

  Bytes Assemble(engine::ImageKind kind) const {
    std::vector<uint32_t> at(code.size() + 1);
    uint32_t pos = CodeOffset(kind);
    for (size_t i = 0; i < code.size(); ++i) {
      at[i] = pos;
      pos += Size(code[i]);
    }
    const uint32_t dataStart = pos;
    Bytes bytes;
    for (size_t i = 0; i < code.size(); ++i) {
      const Instruction& in = code[i];
      uint32_t target = 0;
      switch (in.kind) {
        case kFiller:
          for (uint32_t k = 0; k < in.filler; ++k) bytes.push_back(FillerByte(k + in.target));
          continue;
        case kCall: bytes.push_back(0xE8); target = at[in.target]; break;
        case kJmp: bytes.push_back(0xE9); target = at[in.target]; break;
        case kJcc: bytes.insert(bytes.end(), {0x0F, 0x84}); target = at[in.target]; break;
        case kLeaRip: bytes.insert(bytes.end(), {0x48, 0x8D, 0x05}); target = dataStart + in.target; break;
      }
      const uint32_t operandEnd = at[i] + Size(in);
      const uint32_t v = target - operandEnd;
      for (int k = 0; k < 4; ++k) bytes.push_back(static_cast<unsigned char>(v >> (8 * k)));
    }
    return MakeImage(kind, bytes, data);
  }

  static uint32_t Size(const Instruction& in) {
    switch (in.kind) {
      case kFiller: return in.filler;
      case kCall:
      case kJmp: return 5;
      case kJcc: return 6;
      case kLeaRip: return 7;
    }
    return 0;
  }
};

// A random program of `count` instructions (RIP-relative loads only on x86-64) with
// `dataSize` bytes of data behind the code.
inline Program RandomProgram(std::mt19937& rng, engine::ImageKind kind, size_t count, size_t dataSize) {
  Program p;
  const bool x64 = kind == engine::ImageKind::kPe64 || kind == engine::ImageKind::kElf64;
  for (size_t i = 0; i < count; ++i) {
    Program::Instruction in{};
    const unsigned pick = rng() % (x64 ? 5 : 4);
    in.kind = static_cast<Program::Kind>(pick);
    in.target = static_cast<uint32_t>(in.kind == Program::kLeaRip ? rng() % dataSize : rng() % count);
    in.filler = 1 + rng() % 12;
    p.code.push_back(in);
  }
  for (size_t i = 0; i < dataSize; ++i) p.data.push_back(static_cast<unsigned char>(rng() % 5 ? rng() : 0));
  return p;
}

// The same program with `count` filler instructions inserted before instruction `at`;
// branch targets keep pointing at the same instructions.
inline Program WithInsertion(const Program& old, size_t at, size_t count) {
  Program p = old;
  for (Program::Instruction& in : p.code) {
    if (in.kind != Program::kFiller && in.kind != Program::kLeaRip && in.target >= at) in.target += count;
  }
  p.code.insert(p.code.begin() + static_cast<std::ptrdiff_t>(at), count, Program::Instruction{Program::kFiller, 0, 7});
  return p;
}

}  // namespace ixo::test
