/*
 * Writes and reads the manifest text an assembled patcher carries, hashes files for its entry
 * lines, and vets a program before it becomes a patcher. EncodeManifest emits five head lines and
 * one "entry" line per ManifestEntry; DecodeManifest accepts only that layout, refusing anything
 * else and saying why through `why`. FileSha256 supplies the lower-case hex digests the entry
 * lines need. PatcherProgramProblem reads the candidate through FileSource, checks its PE header,
 * and then looks for an archive already at its end.
 */
#include "manifest.h"

#include <fmt/core.h>

#include <cstdio>
#include <sstream>

#include "archive_end.h"
#include "archive_format.h"
#include "file_io.h"
#include "format/sha256.h"
#include "native_file.h"
#include "pe_image.h"

namespace ixo::tools {

const char* ToolVersion() { return "0.2"; }

std::string EncodeManifest(const Manifest& m) {
  // The name goes last on each entry line, so it may hold spaces: DecodeManifest takes everything
  // after the third space as the name.
  std::string out = fmt::format("ixo-manifest 1\ntool {}\nformat {}\nfrom {}\nto {}\n", m.tool, m.format, m.from, m.to);
  for (const ManifestEntry& e : m.entries) out += fmt::format("entry {} {} {}\n", e.sha256, e.size, e.name);
  return out;
}

namespace {

// Digits only, with no sign or spaces. v*10+digit stays within max exactly when v <=
// (max-digit)/10: with max 2147483647, "2147483648" reaches v = 214748364 with digit 8, above
// 214748363, and is refused.
bool ParseUnsigned(const std::string& text, uint64_t max, uint64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (v > (max - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *value = v;
  return true;
}

// Upper-case hex is refused, matching the lower-case digests FileSha256 produces.
bool IsHexDigest(const std::string& text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::optional<Manifest> DecodeManifest(const std::string& text, std::string* why) {
  Manifest m;
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t end = text.find('\n', begin);
    // Every line, the last one too, must end in '\n'; an empty text yields no lines and fails as
    // too short.
    if (end == std::string::npos) {
      *why = "the last line has no line end";
      return std::nullopt;
    }
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  const char* const kHead[] = {"ixo-manifest 1", "tool ", "format ", "from ", "to "};
  if (lines.size() < 5) {
    *why = "too short";
    return std::nullopt;
  }
  for (size_t i = 0; i < 5; ++i) {
    if (lines[i].compare(0, std::string(kHead[i]).size(), kHead[i]) != 0) {
      *why = fmt::format("line {} should start with \"{}\"", i + 1, kHead[i]);
      return std::nullopt;
    }
  }
  if (lines[0] != "ixo-manifest 1") {
    *why = "unknown manifest version";
    return std::nullopt;
  }
  // Each substr start is the length of its prefix: "tool " 5, "format " 7, "from " 5, "to " 3.
  m.tool = lines[1].substr(5);
  uint64_t format = 0, from = 0, to = 0;
  // from and to are capped at 0x7FFFFFFF so the casts to int32_t keep them non-negative; format is
  // capped at the uint32_t range.
  if (!ParseUnsigned(lines[2].substr(7), 0xFFFFFFFFu, &format) || !ParseUnsigned(lines[3].substr(5), 0x7FFFFFFF, &from) ||
      !ParseUnsigned(lines[4].substr(3), 0x7FFFFFFF, &to)) {
    *why = "a number in the head is malformed";
    return std::nullopt;
  }
  m.format = static_cast<uint32_t>(format);
  m.from = static_cast<int32_t>(from);
  m.to = static_cast<int32_t>(to);
  for (size_t i = 5; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    ManifestEntry e;
    const size_t a = line.find(' ');
    // a, b and c are the first three spaces; npos carries forward, so a line with fewer spaces
    // leaves c at npos and is refused below.
    const size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
    const size_t c = b == std::string::npos ? b : line.find(' ', b + 1);
    if (line.compare(0, 6, "entry ") != 0 || c == std::string::npos) {
      *why = fmt::format("line {} is no entry line", i + 1);
      return std::nullopt;
    }
    e.sha256 = line.substr(a + 1, b - a - 1);
    e.name = line.substr(c + 1);
    if (!IsHexDigest(e.sha256) || !ParseUnsigned(line.substr(b + 1, c - b - 1), UINT64_MAX, &e.size) ||
        !IsValidEntryName(e.name)) {
      *why = fmt::format("line {} is a malformed entry line", i + 1);
      return std::nullopt;
    }
    m.entries.push_back(std::move(e));
  }
  return m;
}

std::optional<std::string> FileSha256(const std::string& path) {
  std::FILE* f = engine::OpenFile(path, "rb");
  if (!f) return std::nullopt;
  engine::Sha256 sha;
  std::vector<unsigned char> buffer(1 << 20);
  bool ok = true;
  for (;;) {
    const size_t n = std::fread(buffer.data(), 1, buffer.size(), f);
    // The last short read, even of zero bytes, is still hashed before the loop ends.
    sha.Update(buffer.data(), n);
    if (n < buffer.size()) {
      ok = !std::ferror(f);
      break;
    }
  }
  std::fclose(f);
  if (!ok) return std::nullopt;
  return engine::DigestHex(sha.Finish());
}

std::string PatcherProgramProblem(const std::string& path) {
  FileSource file(path);
  if (!file.ok()) return fmt::format("cannot read {}: {}", path, file.error());
  // The whole file is offered to the PE reader, which yields nothing unless a complete image is
  // present.
  const std::optional<PeImage> pe = ReadPeImage(file, file.size());
  if (!pe) return fmt::format("{} is not a Windows program (no whole PE image)", path);
  if (pe->machine != kPeMachineI386 || pe->is64) {
    return fmt::format("{} is not a 32-bit x86 program (machine {:#x}); the patcher must be one", path, pe->machine);
  }
  if (pe->characteristics & kPeFileDll) return fmt::format("{} is a library (DLL), not the patcher program", path);
  if (pe->subsystem != kPeSubsystemGui) {
    return fmt::format("{} is not a GUI program (subsystem {}); the patcher is one", path, pe->subsystem);
  }
  // A readable archive directory at the end of the file marks an assembled patcher, which cannot
  // serve as the bare program.
  if (ReadArchiveDirectory(file, FindArchiveEnd(file, file.size()))) {
    return fmt::format("{} already carries an archive (an assembled patcher?); give the bare patcher program", path);
  }
  return "";
}

}  // namespace ixo::tools
