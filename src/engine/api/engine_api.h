// The engine behind one C-style call, for the patchw32.dll shell: a command line in, a
// result code out, progress through a callback. Nothing thrown ever leaves it.
//
// Callback ids (what the patcher's callback does with each is its own business):
//   1  text: a step of the run            2  text: a warning
//   3  text: the failure, naming the file 4  text: the summary line
//   10 text: a file verified or already up to date
//   11 text: a file skipped               12 text: a file or folder removed
//   22 no data: examining the client folder ("searching")
//   6  int32*: number of files that will be written (each gets 7, 5..., 8)
//   7  text: client-relative name of the file being written
//   5  uint32*: progress within the file, low 16 bits in 1/32768 (0x8000 = whole file)
//   8  no data: the file is done
#pragma once

#include <cstdint>
#include <string>

namespace ixo::engine {

extern "C" {
typedef const char* (*EngineCallback)(uint32_t id, void* data, void* context);
}

// Splits the engine command line: two double-quoted paths separated by blanks, the client
// folder and then the patch file. false for anything else (an empty path included).
bool ParseEngineCommandLine(const char* line, std::string* clientFolder, std::string* patchPath);

// Applies the patch named by the command line to its client folder, staging new files in
// the patch file's own folder (the patcher's "cache" folder, on the client's volume).
// Returns the result code: 0, or one of Status; 9 for an unparsable command line.
int ApplyPatchCommandLine(const char* commandLine, EngineCallback callback, void* context) noexcept;

}  // namespace ixo::engine
