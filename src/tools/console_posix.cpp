/*
 * POSIX side of the console interface: arguments are taken as given, stderr is probed with isatty
 * and TIOCGWINSZ, and SIGINT, SIGTERM and SIGHUP all call one stop callback.
 */
#include <sys/ioctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "console.h"

namespace ixo::tools {

std::vector<std::string> ProgramArguments(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

void UseUtf8Console() {}

bool StderrIsTerminal() { return isatty(fileno(stderr)) != 0; }

unsigned TerminalWidth() {
  struct winsize ws {};
  // A failed query or a width under 20 columns falls back to 80.
  if (ioctl(fileno(stderr), TIOCGWINSZ, &ws) == 0 && ws.ws_col >= 20) return ws.ws_col;
  return 80;
}

namespace {
void (*g_onStop)() = nullptr;
extern "C" void StopSignal(int) { g_onStop(); }
}  // namespace

void InstallStopHandler(void (*onStop)()) {
  // The callback is stored before any handler is installed, so a signal never finds it null.
  g_onStop = onStop;
  struct sigaction action {};
  action.sa_handler = StopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
}

void RemoveFileNow(const char* path) { unlink(path); }

void ExitNow(int code) { _exit(code); }

}  // namespace ixo::tools
