// The patcher's command line: finding options and their values, the "/patches" chain,
// and the program and command line with which a patcher hands over to the next one.
#pragma once

#include <cstddef>
#include <string>

namespace ixo {

// The size of every text of the command line and the hand-over: an option's value, each
// part of the "/patches" list, the command line built for the next patcher and the full
// path of a program to start.
constexpr size_t kCommandTextSize = 260;
// "cache\ixopatch<name>.exe", relative to the client folder: a name of at most 45 characters.
constexpr size_t kNextPatcherNameSize = 64;

enum class OptionStatus {
  kAbsent,   // the name does not occur in the command line
  kPresent,  // found; the value (if asked for) was copied whole
  kTooLong,  // found, but its value does not fit the buffer: the buffer holds ""
};

// Finds the first occurrence of `name` as a plain, case-sensitive substring. The one
// character right behind the name (normally '=') is skipped, whatever it is; when the
// name is the very last text there is nothing to skip and the value is empty. A value
// starting with '"' runs to the next '"'; otherwise (or with no closing quote) it runs
// to the next blank or the end. Only ' ' ends an unquoted value, not a tab.
// `value` may be null (presence test only); an absent option leaves it untouched.
OptionStatus FindOption(const char* cmdLine, const char* name, char* value, size_t valueSize);

// true when `name` occurs in the command line. A value too long for the buffer is
// handed back as "" rather than cut, so a cut folder or patcher name is never used.
bool GetOption(char* value, size_t valueSize, const char* cmdLine, const char* name);

// Splits a "/patches" value at its first '+'. Returns 1 (no '+': the whole value is the
// first name, `rest` untouched) or 2 (first name before the '+', rest all behind it).
// Returns 0, with both outputs "", when a part does not fit its buffer.
int SplitPatchList(const char* value, char* first, size_t firstSize, char* rest, size_t restSize);

// The command line for the next patcher: "ixopatch<N>.exe /path=\"<folder>\" " then
// "/patches=<rest>" when the chain goes on, then " /start_client" when asked.
// Returns false (out "") when it does not fit outSize.
bool BuildNextPatcherCommandLine(char* out, size_t outSize, const char* firstName, const char* folder,
                                 const char* rest /* null when the chain ends */, bool startClient);

// The hand-over to the next patcher of a chain: with N the first name of the "/patches"
// value, `program` becomes <folder>\cache\ixopatch<N>.exe and `commandLine` the line of
// BuildNextPatcherCommandLine, with the rest of the list when the value holds a '+'.
// false, with both outputs "", when the name, the program path or the command line
// would not fit its buffer: a cut text would start another program, or pass on a
// wrong folder or chain, so nothing is to be started then. Also false when the name holds
// a character no file name may hold ('\', '/', ':', '"', '<', '>', '|', '?', '*' or a
// control character): "/patches=..\..\x" must not start a program outside "cache".
bool PlanNextPatcher(const char* folder, const char* patches, bool startClient, char (&program)[kCommandTextSize],
                     char (&commandLine)[kCommandTextSize]);

// For the message about a hand-over that PlanNextPatcher refused: the program it was to
// start, "<folder>\cache\ixopatch<first>.exe" with the whole first name of the "/patches"
// value however long, and whether the name was refused for a character no file name may
// hold (otherwise a text was too long for its buffer).
struct RefusedPatcher {
  std::string program;
  bool badName = false;
};
RefusedPatcher DescribeRefusedPatcher(const char* folder, const char* patches);

}  // namespace ixo
