/*
 * Checks client paths and builds their Windows comparison keys. ClientPathProblem checks the
 * length and UTF-8 of the whole path, then splits it at every '\' and passes each piece to
 * ComponentProblem, so a leading, trailing or doubled '\' shows up as an empty component. FoldCase
 * upcases ASCII directly and other BMP characters through WindowsUpcase; ParentPath and BaseName
 * split at the last '\'.
 */
#include "format/client_path.h"

#include <cstring>

#include "format/utf8.h"
#include "format/windows_upcase.h"

namespace ixo::engine {

namespace {

std::string ComponentProblem(const std::string& c) {
  if (c.empty()) return "empty path component";
  if (c == "." || c == "..") return "component '" + c + "' is not allowed";
  for (unsigned char ch : c) {
    if (ch < 32) return "control character in name";
    if (std::strchr("<>:\"/|?*", ch) != nullptr) return std::string("character '") + static_cast<char>(ch) + "' is not allowed on Windows";
  }
  if (c.back() == '.' || c.back() == ' ') return "name '" + c + "' ends in a dot or blank";
  // Device names are reserved whatever follows the first dot ("nul.txt" is NUL too) and
  // Windows also ignores blanks before that dot ("con .txt").
  std::string stem = FoldCase(c.substr(0, c.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  static const char* const kDevices[] = {"CON", "PRN", "AUX", "NUL"};
  for (const char* d : kDevices) {
    if (stem == d) return "reserved device name '" + c + "'";
  }
  // COM and LPT are reserved only with one digit 1 to 9 after them: "lpt3.txt" is refused, while
  // "COM0" and "COM10" pass.
  if (stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) && stem[3] >= '1' &&
      stem[3] <= '9') {
    return "reserved device name '" + c + "'";
  }
  return {};
}

}  // namespace

std::string ClientPathProblem(const std::string& path) {
  if (path.empty()) return "empty path";
  if (path.size() > kMaxClientPath) return "path longer than " + std::to_string(kMaxClientPath) + " bytes";
  if (!IsUtf8(path)) return "name is not valid UTF-8";
  size_t start = 0;
  while (true) {
    const size_t end = path.find('\\', start);
    // For the last component end is npos, and substr takes the rest of the path.
    const std::string component = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    std::string why = ComponentProblem(component);
    if (!why.empty()) return why;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return {};
}

std::string FoldCase(const std::string& path) {
  std::string key;
  key.reserve(path.size());
  for (size_t i = 0; i < path.size();) {
    const char c = path[i];
    char32_t cp = 0;
    if (static_cast<unsigned char>(c) < 0x80) {
      key += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      ++i;
    } else if (NextUtf8(path, &i, &cp)) {
      AppendUtf8(&key, cp <= 0xFFFF ? WindowsUpcase(static_cast<char16_t>(cp)) : cp);
    } else {
      // A byte that starts no well-formed character is copied and stepped over on its own.
      key += path[i++];
    }
  }
  return key;
}

std::string ParentPath(const std::string& path) {
  const size_t i = path.rfind('\\');
  return i == std::string::npos ? std::string() : path.substr(0, i);
}

std::string BaseName(const std::string& path) {
  const size_t i = path.rfind('\\');
  return i == std::string::npos ? path : path.substr(i + 1);
}

}  // namespace ixo::engine
