/*
 * Finds options in the patcher's command line and plans the start of the next patcher in a
 * "/patches" chain. Every text goes through a fixed buffer and is either copied whole or left
 * empty with a false result, so a cut value never reaches a path or a command line.
 * PlanNextPatcher splits the list, checks the first name, builds the command line and then the
 * program path, and clears both outputs on any failure. DescribeRefusedPatcher rebuilds the same
 * path in a std::string for the message.
 */
#include "command_line.h"

#include <cstdio>
#include <cstring>

#include "path_rules.h"

namespace ixo {

namespace {

bool CopyText(char* out, size_t outSize, const char* begin, size_t len) {
  // len + 1 counts the NUL. On failure, a buffer with room for at least one byte is left as an
  // empty text.
  if (len + 1 > outSize) {
    if (outSize > 0) out[0] = '\0';
    return false;
  }
  std::memcpy(out, begin, len);
  out[len] = '\0';
  return true;
}

// A name that cannot leave the "cache" folder: "ixopatch<name>.exe" stays one file name.
bool IsPatcherName(const char* name) {
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    // Refusing separators and the drive colon keeps the name inside the cache folder: the name can
    // only ever form one file name.
    if (*p < 0x20 || std::strchr("\\/:\"<>|?*", *p) != nullptr) return false;
  }
  return true;
}

}  // namespace

OptionStatus FindOption(const char* cmdLine, const char* name, char* value, size_t valueSize) {
  if (!cmdLine || !name) return OptionStatus::kAbsent;
  const char* found = std::strstr(cmdLine, name);
  if (!found) return OptionStatus::kAbsent;
  if (!value) return OptionStatus::kPresent;

  const char* start = found + std::strlen(name);
  // Example: "/path=C:\x" with the name "/path" skips the '=' and starts the value at 'C'.
  if (*start != '\0') ++start;  // the separator behind the name, whatever it is

  const char* end = nullptr;
  if (*start == '"') {
    ++start;
    // An unclosed quote leaves end null, so the value falls back to the blank rule, starting just
    // after the quote.
    end = std::strchr(start, '"');
  }
  if (!end) {
    end = std::strchr(start, ' ');
    if (!end) end = start + std::strlen(start);
  }
  return CopyText(value, valueSize, start, static_cast<size_t>(end - start)) ? OptionStatus::kPresent
                                                                              : OptionStatus::kTooLong;
}

bool GetOption(char* value, size_t valueSize, const char* cmdLine, const char* name) {
  return FindOption(cmdLine, name, value, valueSize) != OptionStatus::kAbsent;
}

int SplitPatchList(const char* value, char* first, size_t firstSize, char* rest, size_t restSize) {
  // Only the first '+' splits: "a+b+c" gives first "a" and rest "b+c".
  const char* plus = std::strchr(value, '+');
  if (!plus) {
    if (!CopyText(first, firstSize, value, std::strlen(value))) return 0;
    return 1;
  }
  if (!CopyText(first, firstSize, value, static_cast<size_t>(plus - value)) ||
      !CopyText(rest, restSize, plus + 1, std::strlen(plus + 1))) {
    if (firstSize > 0) first[0] = '\0';
    if (restSize > 0) rest[0] = '\0';
    return 0;
  }
  return 2;
}

bool BuildNextPatcherCommandLine(char* out, size_t outSize, const char* firstName, const char* folder,
                                 const char* rest, bool startClient) {
  const int n = std::snprintf(out, outSize, "ixopatch%s.exe /path=\"%s\" %s%s%s", firstName, folder,
                              rest ? "/patches=" : "", rest ? rest : "", startClient ? " /start_client" : "");
  // snprintf returns the full length it wanted, so n >= outSize means the line was cut.
  if (n < 0 || static_cast<size_t>(n) >= outSize) {
    if (outSize > 0) out[0] = '\0';
    return false;
  }
  return true;
}

bool PlanNextPatcher(const char* folder, const char* patches, bool startClient, char (&program)[kCommandTextSize],
                     char (&commandLine)[kCommandTextSize]) {
  program[0] = '\0';
  commandLine[0] = '\0';
  char first[kCommandTextSize];
  char rest[kCommandTextSize];
  const int parts = SplitPatchList(patches, first, sizeof first, rest, sizeof rest);
  // The name is checked before anything is built, so a refused name leaves both outputs empty.
  if (parts == 0 || !IsPatcherName(first)) return false;
  if (!BuildNextPatcherCommandLine(commandLine, sizeof commandLine, first, folder, parts == 2 ? rest : nullptr,
                                   startClient)) {
    return false;
  }
  char relative[kNextPatcherNameSize];
  const int n = std::snprintf(relative, sizeof relative, "cache\\ixopatch%s.exe", first);
  // The relative part is checked for truncation before JoinPath adds the folder, and either
  // failure clears both outputs.
  if (n < 0 || static_cast<size_t>(n) >= sizeof relative || !JoinPath(program, folder, relative)) {
    program[0] = '\0';
    commandLine[0] = '\0';
    return false;
  }
  return true;
}

RefusedPatcher DescribeRefusedPatcher(const char* folder, const char* patches) {
  const char* plus = std::strchr(patches, '+');
  const std::string first = plus ? std::string(patches, plus) : std::string(patches);
  RefusedPatcher out;
  out.program = folder;
  // One backslash is added unless the folder already ends in a separator, so "C:\g" and "C:\g\"
  // give the same program path.
  if (!out.program.empty() && out.program.back() != '\\' && out.program.back() != '/') out.program += '\\';
  out.program += "cache\\ixopatch" + first + ".exe";
  out.badName = !IsPatcherName(first.c_str());
  return out;
}

}  // namespace ixo
