// What every ixotool command shares: the exit codes, sizes for people, a small JSON
// writer, and the progress line on stderr.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace ixo::tools {

// The tool's own exit codes. `apply` and `check` exit with the engine's result codes
// (7, 9, 15, 18, 29, 36, 38), which none of these overlap.
enum ExitCode : int {
  kExitOk = 0,
  kExitNotWhole = 1,        // inspect: the patcher is not whole; check: the patch would not apply
  kExitUsage = 2,           // unknown command or option, missing or malformed argument
  kExitOutOfMemory = 71,    // the engine ran out of memory
  kExitBadInput = 65,       // a build, patch, program or archive that the command refuses
  kExitCannotRead = 66,     // an input cannot be opened or read
  kExitOutputExists = 67,   // an output exists already and --force was not given
  kExitCannotWrite = 73,    // an output cannot be created or written (disk full, permissions)
  kExitInterrupted = 130,   // stopped by SIGINT or SIGTERM; temporary files removed
};

// The table printed by --help and written in the README and docs/ixotool.md.
const char* ExitCodeTable();

// An exit code for an engine result of a command that builds (diff, make-patcher).
int ExitCodeForBuildStatus(int engineStatus);
// The exit code of apply and check: the engine's result code, but 71 for out of memory
// (the engine's 2 would read as a usage error).
int ExitCodeForApplyStatus(int engineStatus);

// Prints an error of one or more lines to stderr, each line behind "<command>: ".
void PrintError(const char* command, const std::string& text);

// "1.4 MiB (1454252 bytes)" style; exact bytes kept for scripts that read the text.
std::string HumanSize(uint64_t bytes);
std::string HumanSizeShort(uint64_t bytes);  // "1.4 MiB"

// A JSON text built value by value; strings are escaped (control bytes, quotes, and bytes
// that are not UTF-8 as \u00XX of their Latin-1 reading, so the output is always valid).
class Json {
 public:
  Json& BeginObject();
  Json& EndObject();
  Json& BeginArray(const char* key = nullptr);
  Json& EndArray();
  Json& Key(const char* key);
  Json& String(const char* key, const std::string& value);
  Json& Number(const char* key, int64_t value);
  Json& Unsigned(const char* key, uint64_t value);
  Json& Bool(const char* key, bool value);
  Json& StringValue(const std::string& value);  // inside an array
  const std::string& text() const { return text_; }

 private:
  void Comma();
  void Name(const char* key);
  std::vector<bool> first_;
  std::string text_;
};
std::string JsonEscape(const std::string& text);

// Progress of long work on stderr: on a terminal one line rewritten in place, cut to the
// terminal's width; otherwise a plain line at most every few seconds, so a CI log gets a
// sign of life without a flood. Nothing at all with quiet.
class ProgressLine {
 public:
  explicit ProgressLine(bool quiet);
  ~ProgressLine();
  void Update(const std::string& text);  // shown now on a terminal, else when due
  void Note(const std::string& text);    // a plain line on stderr, always (unless quiet)
  void Clear();

 private:
  bool quiet_;
  bool tty_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point lastPlain_{};
  std::string pending_;
};

// Temporary files to remove when SIGINT or SIGTERM (on Windows Ctrl+C, Ctrl+Break or the
// console closing) stops the tool. InstallSignalCleanup
// is called once at start-up; registration is by path and kept for the tool's lifetime
// unless forgotten.
void InstallSignalCleanup();
void RegisterTemporary(const std::string& path);
void ForgetTemporary(const std::string& path);

}  // namespace ixo::tools
