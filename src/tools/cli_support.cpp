/*
 * Shared plumbing for the ixotool commands. It maps engine results to exit codes, prints prefixed
 * errors, and formats sizes for people. It also holds a JSON writer that tracks comma placement
 * with a stack of per-level flags, and a stderr progress line that rewrites itself on a terminal
 * and throttles itself elsewhere. Temporary files are kept in fixed static slots, so the stop
 * handler can delete them without allocating; InstallSignalCleanup must run before any
 * registration matters.
 */
#include "cli_support.h"

#include <fmt/core.h>

#include <csignal>
#include <cstdio>
#include <cstring>

#include "console.h"

namespace ixo::tools {

const char* ExitCodeTable() {
  return "Exit codes:\n"
         "  0    success\n"
         "  1    inspect: the patcher is not whole\n"
         "  2    usage: unknown command or option, missing or malformed argument\n"
         "  7, 9, 15, 18, 29, 36, 38\n"
         "       apply, check: the engine's result (cannot open the patch, invalid patch, old file\n"
         "       missing, cannot create a file, disk full, old file changed, file in use or read-only)\n"
         "  65   refused input: a build folder, boot.ini, patch, patcher program or archive\n"
         "  66   an input cannot be opened or read\n"
         "  67   an output exists already (give --force to replace it)\n"
         "  71   out of memory\n"
         "  73   an output cannot be created or written\n"
         "  130  stopped by SIGINT or SIGTERM (temporary files removed)\n";
}

int ExitCodeForBuildStatus(int engineStatus) {
  switch (engineStatus) {
    case 0: return kExitOk;
    case 2: return kExitOutOfMemory;
    // Engine results 64, 65 and 66 map to exit codes with the same numbers.
    case 64: return kExitUsage;
    case 65: return kExitBadInput;
    case 66: return kExitCannotRead;
    case 18:
    // 18 and 29 go to the cannot-write code; any other unlisted result counts as refused input.
    case 29: return kExitCannotWrite;
    default: return kExitBadInput;
  }
}

int ExitCodeForApplyStatus(int engineStatus) { return engineStatus == 2 ? kExitOutOfMemory : engineStatus; }

void PrintError(const char* command, const std::string& text) {
  size_t begin = 0;
  // Using <= makes empty text still print one "command: " line, and text ending in '\n' prints a
  // last empty line.
  while (begin <= text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    fmt::print(stderr, "{}: {}\n", command, text.substr(begin, end - begin));
    begin = end + 1;
  }
}

std::string HumanSizeShort(uint64_t bytes) {
  static const char* const kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  double v = static_cast<double>(bytes);
  int unit = 0;
  // The loop stops at TiB. For example, 1454252 bytes divide twice to about 1.39 in MiB and print
  // as "1.4 MiB", while 15000 bytes are about 14.6 KiB and print as "15 KiB".
  while (v >= 1024 && unit < 4) {
    v /= 1024;
    ++unit;
  }
  return fmt::format(v < 10 ? "{:.1f} {}" : "{:.0f} {}", v, kUnits[unit]);
}

std::string HumanSize(uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} bytes", bytes);
  return fmt::format("{} ({} bytes)", HumanSizeShort(bytes), bytes);
}

// --- JSON ------------------------------------------------------------------------------

namespace {

// Length of the UTF-8 sequence at s (0 when it is not one).
size_t Utf8Length(const unsigned char* s, size_t left) {
  const unsigned char c = s[0];
  // Only the lead byte's form and the following continuation bytes are checked; a stray
  // continuation byte (0x80–0xBF) as lead gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || n > left) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
  }
  return n;
}

}  // namespace

std::string JsonEscape(const std::string& text) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = p[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
      ++i;
    } else {
      const size_t n = Utf8Length(p + i, text.size() - i);
      if (n == 0) {
        out += fmt::format("\\u{:04x}", c);
        ++i;
      } else {
        out.append(text, i, n);
        i += n;
      }
    }
  }
  return out;
}

void Json::Comma() {
  // first_ holds one flag per open object or array, true until its first member is written; with
  // no level open, nothing gets a comma.
  if (first_.empty()) return;
  if (!first_.back()) text_ += ',';
  first_.back() = false;
}
void Json::Name(const char* key) {
  Comma();
  // A null key writes no name, for array elements and the outermost object.
  if (key) text_ += fmt::format("\"{}\":", JsonEscape(key));
}
Json& Json::BeginObject() {
  Name(nullptr);
  text_ += '{';
  first_.push_back(true);
  return *this;
}
Json& Json::Key(const char* key) {
  Name(key);
  text_ += '{';
  first_.push_back(true);
  return *this;
}
Json& Json::EndObject() {
  text_ += '}';
  first_.pop_back();
  return *this;
}
Json& Json::BeginArray(const char* key) {
  Name(key);
  text_ += '[';
  first_.push_back(true);
  return *this;
}
Json& Json::EndArray() {
  text_ += ']';
  first_.pop_back();
  return *this;
}
Json& Json::String(const char* key, const std::string& value) {
  Name(key);
  text_ += '"' + JsonEscape(value) + '"';
  return *this;
}
Json& Json::StringValue(const std::string& value) { return String(nullptr, value); }
Json& Json::Number(const char* key, int64_t value) {
  Name(key);
  text_ += std::to_string(value);
  return *this;
}
Json& Json::Unsigned(const char* key, uint64_t value) {
  Name(key);
  text_ += std::to_string(value);
  return *this;
}
Json& Json::Bool(const char* key, bool value) {
  Name(key);
  text_ += value ? "true" : "false";
  return *this;
}

// --- Progress --------------------------------------------------------------------------

namespace {
constexpr auto kPlainInterval = std::chrono::seconds(5);
}

ProgressLine::ProgressLine(bool quiet) : quiet_(quiet), tty_(StderrIsTerminal()) {
  lastPlain_ = std::chrono::steady_clock::now();
}

ProgressLine::~ProgressLine() { Clear(); }

void ProgressLine::Update(const std::string& text) {
  if (quiet_) return;
  if (tty_) {
    // One column is held back so the line never reaches the last column. At 80 columns the text is
    // cut to 76 characters plus "...", 79 in all.
    const unsigned width = TerminalWidth() - 1;
    std::string line = text;
    if (line.size() > width) line = line.substr(0, width - 3) + "...";
    // '\r' returns to the line start and "\x1b[K" erases what a longer earlier text left behind.
    fmt::print(stderr, "\r{}\x1b[K", line);
    std::fflush(stderr);
    shown_ = true;
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  // Because lastPlain_ starts at construction, the first plain line appears only after five
  // seconds.
  if (now - lastPlain_ >= kPlainInterval) {
    fmt::print(stderr, "{}\n", text);
    lastPlain_ = now;
  }
}

void ProgressLine::Note(const std::string& text) {
  if (quiet_) return;
  // The progress line is erased first so the note does not run into it.
  Clear();
  fmt::print(stderr, "{}\n", text);
}

void ProgressLine::Clear() {
  if (tty_ && shown_) {
    fmt::print(stderr, "\r\x1b[K");
    std::fflush(stderr);
  }
  shown_ = false;
}

// --- Temporary files removed when the user stops the tool -------------------------------

namespace {

constexpr int kSlots = 32;
constexpr size_t kPathMax = 4096;
// Fixed arrays, not strings, so the stop handler reads them without allocating or locking.
char g_paths[kSlots][kPathMax];
volatile std::sig_atomic_t g_used[kSlots];

void RemoveTemporariesAndExit() {
  for (int i = 0; i < kSlots; ++i) {
    if (g_used[i]) RemoveFileNow(g_paths[i]);
  }
  ExitNow(kExitInterrupted);
}

}  // namespace

void InstallSignalCleanup() { InstallStopHandler(RemoveTemporariesAndExit); }

void RegisterTemporary(const std::string& path) {
  // Paths too long for a slot, and any path once all 32 slots are taken, are not registered and so
  // survive an interrupt.
  if (path.size() >= kPathMax) return;
  for (int i = 0; i < kSlots; ++i) {
    if (!g_used[i]) {
      // The path is copied before the slot is flagged, so the handler never sees a used slot
      // holding a half-written path.
      std::memcpy(g_paths[i], path.c_str(), path.size() + 1);
      g_used[i] = 1;
      return;
    }
  }
}

void ForgetTemporary(const std::string& path) {
  for (int i = 0; i < kSlots; ++i) {
    // Every slot holding the path is cleared, so a path registered twice is forgotten fully.
    if (g_used[i] && path == g_paths[i]) g_used[i] = 0;
  }
}

}  // namespace ixo::tools
