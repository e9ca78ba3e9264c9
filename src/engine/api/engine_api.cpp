/*
 * Adapts the engine's Progress interface to a single C callback and puts ApplyPatch behind one
 * entry point that takes a quoted command line. ApplyPatchCommandLine parses the line and stages
 * in the patch file's folder. It applies the patch through the native file system and turns
 * exceptions into status codes.
 */
#include "api/engine_api.h"

#include <new>

#include "apply/applier.h"

namespace ixo::engine {

namespace {

class CallbackProgress : public Progress {
 public:
  CallbackProgress(EngineCallback callback, void* context) : callback_(callback), context_(context) {}
  void Message(MessageKind kind, const std::string& text) override {
    // The callback takes void*, so the text pointer loses its const. The callback's return value
    // is ignored for every id.
    Call(CallbackIdOf(kind), const_cast<char*>(text.c_str()));
  }
  void Searching() override { Call(22, nullptr); }
  void FileCount(int32_t n) override { Call(6, &n); }
  void FileStart(const std::string& name) override { Call(7, const_cast<char*>(name.c_str())); }
  void FileProgress(uint32_t units) override {
    // Capped at 0x8000, a whole file, so the percentage taken from the low 16 bits never exceeds
    // 100.
    uint32_t word = units > 0x8000 ? 0x8000 : units;
    Call(5, &word);
  }
  void FileEnd() override { Call(8, nullptr); }

 private:
  void Call(uint32_t id, void* data) {
    if (callback_) callback_(id, data, context_);
  }
  EngineCallback callback_;
  void* context_;
};

// The folder part of a path: up to its last '\' or '/' ("" when there is none).
std::string FolderOf(const std::string& path) {
  const size_t i = path.find_last_of("\\/");
  return i == std::string::npos ? std::string() : path.substr(0, i);
}

}  // namespace

bool ParseEngineCommandLine(const char* line, std::string* clientFolder, std::string* patchPath) {
  if (!line) return false;
  std::string parts[2];
  const char* p = line;
  for (std::string& part : parts) {
    while (*p == ' ' || *p == '\t') ++p;
    if (*p != '"') return false;
    const char* start = ++p;
    while (*p != '\0' && *p != '"') ++p;
    // No escapes: a path ends at its next quote, and "" is refused. "C:\Game"
    // "C:\Game\cache\p.pat" gives both parts.
    if (*p != '"' || p == start) return false;
    part.assign(start, p);
    ++p;
  }
  while (*p == ' ' || *p == '\t') ++p;
  // Anything but blanks after the second path rejects the line.
  if (*p != '\0') return false;
  *clientFolder = parts[0];
  *patchPath = parts[1];
  return true;
}

int ApplyPatchCommandLine(const char* commandLine, EngineCallback callback, void* context) noexcept {
  try {
    CallbackProgress progress(callback, context);
    ApplyOptions options;
    if (!ParseEngineCommandLine(commandLine, &options.clientFolder, &options.patchPath)) {
      progress.Message(MessageKind::kError, "the engine command line is not two quoted paths");
      return static_cast<int>(Status::kInvalidPatch);
    }
    options.stagingFolder = FolderOf(options.patchPath);
    // A bare name such as "p.pat" has no folder, so staging uses the current folder.
    if (options.stagingFolder.empty()) options.stagingFolder = ".";
    std::unique_ptr<FileSystem> fs = MakeNativeFileSystem();
    return static_cast<int>(ApplyPatch(*fs, options, progress));
  } catch (const std::bad_alloc&) {
    return static_cast<int>(Status::kOutOfMemory);
  } catch (...) {
    return static_cast<int>(Status::kInvalidPatch);
  }
}

}  // namespace ixo::engine
