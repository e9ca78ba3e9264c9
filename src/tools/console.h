// The process around ixotool, on Linux and Windows: its arguments, the terminal on
// stderr, and a stop request from the user (SIGINT, SIGTERM, SIGHUP; on Windows Ctrl+C,
// Ctrl+Break and the console window closing).
#pragma once

#include <string>
#include <vector>

namespace ixo::tools {

// The program's arguments as UTF-8: argv as it is on Linux; on Windows the wide command
// line, so that any name a path holds arrives whole whatever the code page.
std::vector<std::string> ProgramArguments(int argc, char** argv);

// Lets a Windows console show the UTF-8 that the tool prints (its output code page, put
// back when the tool ends). Nothing on Linux.
void UseUtf8Console();

// Whether stderr is a terminal (a console on Windows), and its width in columns (80 when
// unknown).
bool StderrIsTerminal();
unsigned TerminalWidth();

// Calls `onStop` when the user stops the tool. On Linux it runs as a signal handler, on
// Windows on the console's control thread: it may use only RemoveFileNow and ExitNow.
void InstallStopHandler(void (*onStop)());
// Removes a file by its UTF-8 path without allocating; a file still open goes too (on
// Windows the tool opens files shared for deletion).
void RemoveFileNow(const char* path);
// Ends the process at once with `code`, without flushing streams or running exit handlers.
[[noreturn]] void ExitNow(int code);

}  // namespace ixo::tools
