// The path checks over hostile text: a client path they accept, and an archive entry name,
// names something strictly inside the client folder however Windows reads it (its '\' and
// '/' both separate, it drops trailing dots and blanks of a component, ':' reaches a drive
// or a stream); joined to the client folder it stays below it. Anything else is refused.
#include <cstdint>
#include <filesystem>
#include <string>

#include "archive_format.h"
#include "apply/memory_file_system.h"
#include "format/client_path.h"
#include "format/utf8.h"
#include "fuzz_support.h"
#include "path_rules.h"

using namespace ixo::engine;

namespace {

// Every component as Windows resolves it: split at '\' and '/', trailing dots and blanks
// dropped. None may be empty, "." or "..", and no ':' or control character may occur.
bool InsideAsWindowsReadsIt(const std::string& path) {
  if (path.empty()) return false;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find_first_of("\\/", start);
    if (end == std::string::npos) end = path.size();
    std::string c = path.substr(start, end - start);
    while (!c.empty() && (c.back() == '.' || c.back() == ' ')) c.pop_back();
    if (c.empty() || c == "..") return false;
    start = end + 1;
  }
  for (unsigned char ch : path) {
    if (ch < 32 || ch == ':') return false;
  }
  return true;
}

void CheckJoinedBelow(const FileSystem& fs, const std::string& path) {
  const std::string joined = fs.Join("/client", path);
  const std::string normal = std::filesystem::path(joined).lexically_normal().string();
  IXO_FUZZ_CHECK(normal.compare(0, 8, "/client/") == 0 && normal.size() > 8, "a joined path leaves the client folder");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path(reinterpret_cast<const char*>(data), size);

  const bool valid = IsValidClientPath(path);
  IXO_FUZZ_CHECK(IsValidClientPath(FoldCase(path)) == valid, "case folding changed validity");
  if (valid) {
    IXO_FUZZ_CHECK(InsideAsWindowsReadsIt(path), "an accepted client path escapes as Windows reads it");
    static const std::unique_ptr<FileSystem> native = MakeNativeFileSystem();
    CheckJoinedBelow(*native, path);
    CheckJoinedBelow(MemoryFileSystem(), path);
    const std::string parent = ParentPath(path);
    IXO_FUZZ_CHECK(parent.empty() ? BaseName(path) == path : parent + "\\" + BaseName(path) == path,
                   "parent and base name do not make the path");
    IXO_FUZZ_CHECK(parent.empty() || IsValidClientPath(parent), "the parent of a valid path is invalid");
  }

  // An entry name becomes one file in the cache folder. Entry names are the patcher's
  // (ANSI code page) and client paths UTF-8: the rules meet where a name is both.
  if (ixo::IsValidEntryName(path)) {
    IXO_FUZZ_CHECK(!IsUtf8(path) || (valid && path.find('\\') == std::string::npos),
                   "an entry name is no single client path component");
    char out[ixo::kMaxPathBuffer];
    if (ixo::JoinPath(out, "D:\\IXO\\cache", path.c_str())) {
      IXO_FUZZ_CHECK(std::string(out) == "D:\\IXO\\cache\\" + path, "an entry name joined to a different file");
    }
  }
  return 0;
}
