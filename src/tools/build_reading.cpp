/*
 * Works out a client folder's build number from the start of its boot.ini and refuses any file
 * whose text could be read two ways. ReadFolderBuild reads the file's first bytes and hands them
 * to ReadBuildStrictly. That function first takes the patcher's own reading, then checks the bytes
 * inside the client's read window: no NUL, a "build=" line present, and one well-formed build line
 * in the right section. It then requires both readings to agree. Each refusal returns at once with
 * a message that quotes the offending line.
 */
#include "build_reading.h"

#include <fmt/core.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "boot_ini.h"
#include "native_file.h"

namespace ixo::tools {

namespace {

// Strips only spaces and tabs; a trailing '\r' is removed by the caller before this.
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

// The line as a person would read it in a message: control bytes shown as escapes.
std::string Quote(const std::string& line) {
  std::string out = "\"";
  for (unsigned char c : line) {
    if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7F) out += fmt::format("\\x{:02x}", c);
    else out += static_cast<char>(c);
  }
  return out + "\"";
}

}  // namespace

BuildReading ReadBuildStrictly(const char* data, size_t size) {
  BuildReading r;
  r.clientReads = ParseClientBuild(data, size);
  // Only the first kBootIniReadSize bytes count as what a client sees; bytes past that are ignored
  // here.
  const size_t looked = size < kBootIniReadSize ? size : kBootIniReadSize;
  const std::string text(data, looked);
  const size_t nul = text.find('\0');
  if (nul != std::string::npos) {
    r.problem = fmt::format("boot.ini holds a NUL byte at offset {}; a client reads nothing behind it", nul);
    return r;
  }
  // A longer file with no "build=" in the window is refused before parsing, so the message can
  // name the cut-off.
  if (size > kBootIniReadSize && text.find("build=") == std::string::npos) {
    r.problem = fmt::format("boot.ini has no \"build=\" within its first {} bytes, the part a client reads",
                            kBootIniReadSize);
    return r;
  }

  std::string section;
  std::string found;  // the line that holds the build
  int64_t value = -1;
  size_t begin = 0;
  while (begin < text.size()) {
    size_t end = text.find('\n', begin);
    const bool lastLine = end == std::string::npos;
    if (lastLine) end = text.size();
    std::string raw = text.substr(begin, end - begin);
    // When the file runs past the window, the last piece has no newline because the window cut it,
    // so it is not taken as a line.
    if (lastLine && size > kBootIniReadSize) break;  // cut by the window: the file goes on
    begin = end + 1;
    std::string line = raw;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string t = Trim(line);
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t[0] == '[') {
      section = t;
      continue;
    }
    const size_t eq = t.find('=');
    // The key is compared after trimming, so " build =" matches, but "builds=" or "Build=" do not.
    if (eq == std::string::npos || Trim(t.substr(0, eq)) != "build") continue;
    // Lines before any section header are accepted; any header other than exactly "[client]" makes
    // a build line there a refusal.
    if (!section.empty() && section != "[client]") {
      r.problem = fmt::format("boot.ini line {} sets the build in section {}, not in [client]", Quote(raw), section);
      return r;
    }
    // A second build line is refused even when it repeats the same number, and this check comes
    // before the value check.
    if (!found.empty()) {
      r.problem = fmt::format("boot.ini sets the build twice: {} and {}", Quote(found), Quote(raw));
      return r;
    }
    found = raw;
    // The value is taken from the untrimmed line, so "build = 5" yields " 5" and fails the
    // digits-only test.
    const std::string v = line.substr(line.find('=') + 1);
    // At most ten digits keeps std::stoll from overflowing. Leading zeros pass, so "007" reads as
    // 7, and "2147483648" is refused as above INT32_MAX.
    bool digits = !v.empty() && v.size() <= 10;
    for (char c : v) digits = digits && c >= '0' && c <= '9';
    if (!digits || std::stoll(v) <= 0 || std::stoll(v) > INT32_MAX) {
      r.problem = fmt::format("boot.ini line {} does not hold a build number (decimal digits only, 1 to {})",
                              Quote(raw), INT32_MAX);
      return r;
    }
    value = std::stoll(v);
  }
  if (found.empty()) {
    r.problem = "boot.ini has no line \"build=<number>\"";
    return r;
  }
  // Even a well-formed line is refused when the patcher's own reading of the same bytes gives a
  // different number.
  if (r.clientReads != value) {
    r.problem = fmt::format("boot.ini line {} says build {}, but a client reads build {} from this file", Quote(found),
                            value, r.clientReads);
    return r;
  }
  r.build = static_cast<int32_t>(value);
  return r;
}

BuildReading ReadFolderBuild(const std::string& folder) {
  const std::string path = folder + "/boot.ini";
  std::FILE* in = engine::OpenFile(path, "rb");
  if (!in) {
    BuildReading r;
    r.problem = fmt::format("cannot read {}: {}", path, std::strerror(errno));
    return r;
  }
  // Up to kBootIniProbeSize bytes are read; a shorter read is taken as the file's end.
  std::vector<char> data(kBootIniProbeSize);
  const size_t n = std::fread(data.data(), 1, data.size(), in);
  std::fclose(in);
  BuildReading r = ReadBuildStrictly(data.data(), n);
  // The folder prefix tells the user which folder failed when several are checked.
  if (!r.problem.empty()) r.problem = folder + ": " + r.problem;
  return r;
}

}  // namespace ixo::tools
