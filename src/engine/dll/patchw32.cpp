// patchw32.dll: the patch engine behind the patcher's entry point. It parses the
// engine command line, applies the patch with the Win32 file system, and reports
// through the patcher's callback:
//
//   id 22  the client folder is being examined        id 6  files that will be processed
//   id 7   a file starts (its client-relative name)    id 5  progress in the file (1/32768)
//   id 8   the file is done                            ids 1-4, 10-12  texts (see progress.h)
//
// A failure is reported under id 3 with the file it concerns, and its result code is
// returned. No exception leaves the library.
#include <windows.h>

#include <cstdint>
#include <new>
#include <string>

#include "apply/applier.h"
#include "apply/file_system.h"
#include "apply/progress.h"
#include "engine_abi.h"
#include "engine_command_line.h"
#include "path_rules.h"

namespace {

using ixo::engine::MessageKind;
using ixo::engine::Status;

class CallbackProgress : public ixo::engine::Progress {
 public:
  explicit CallbackProgress(IxoPatchCallback callback) : callback_(callback) {}

  void Message(MessageKind kind, const std::string& text) override {
    Call(static_cast<unsigned>(kind), const_cast<char*>(text.c_str()));
  }
  void Searching() override { Call(kIxoCbSearching, nullptr); }
  void FileCount(int32_t count) override { Call(kIxoCbFileCount, &count); }
  void FileStart(const std::string& name) override { Call(kIxoCbFileStart, const_cast<char*>(name.c_str())); }
  void FileProgress(uint32_t units) override { Call(kIxoCbFileProgress, &units); }
  void FileEnd() override { Call(kIxoCbFileEnd, nullptr); }

 private:
  void Call(unsigned id, void* data) {
    if (callback_) callback_(id, data);
  }
  IxoPatchCallback callback_;
};

int32_t Apply(const char* commandLine, IxoPatchCallback callback) {
  CallbackProgress progress(callback);
  ixo::engine::ApplyOptions options;
  if (!ixo::ParseEngineCommandLine(commandLine, &options.clientFolder, &options.patchPath)) {
    progress.Message(MessageKind::kError, "the engine command line does not name a client folder and a patch file");
    return static_cast<int32_t>(Status::kCannotOpenPatch);
  }
  // New files are staged in the client's cache folder, on the client's own volume.
  char staging[MAX_PATH];
  if (!ixo::JoinPath(staging, options.clientFolder.c_str(), "cache\\ixo-staging")) {
    progress.Message(MessageKind::kError, "the client folder path is too long: " + options.clientFolder);
    return static_cast<int32_t>(Status::kCannotCreateFile);
  }
  options.stagingFolder = staging;
  std::unique_ptr<ixo::engine::FileSystem> fs = ixo::engine::MakeNativeFileSystem();
  return static_cast<int32_t>(ixo::engine::ApplyPatch(*fs, options, progress));
}

}  // namespace

extern "C" __declspec(dllexport) int32_t IXO_STDCALL RTPatchApply32(const char* commandLine, IxoPatchCallback callback,
                                                                    int32_t /*flag*/) {
  try {
    return Apply(commandLine, callback);
  } catch (const std::bad_alloc&) {
    return static_cast<int32_t>(Status::kOutOfMemory);
  } catch (...) {
    return static_cast<int32_t>(Status::kInvalidPatch);
  }
}
