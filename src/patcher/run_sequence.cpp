#include "run_sequence.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "client_check.h"
#include "command_line.h"
#include "engine_binding.h"
#include "handover.h"
#include "install_folder.h"
#include "patcher_app.h"
#include "path_rules.h"
#include "payload.h"
#include "progress_window.h"

namespace {

const char kUnexpectedError[] = "The patch has NOT been applied, there was an unexpected error applying the patch";
const char kUnexpectedErrorCaption[] = "Don't give up.";

}  // namespace

namespace {

// How long the client may take to answer the close request before it counts as hung,
// and to end its process once its window is gone.
constexpr UINT kCloseAnswerMs = 5000;
constexpr DWORD kClientExitMs = 5000;

}  // namespace

bool CloseRunningClient() {
  // The client's process, once its window has been seen: it may still hold the client's
  // files for a while after the window is gone.
  HANDLE process = nullptr;
  bool closed = false;
  for (int attempt = 0; attempt < 3; ++attempt) {
    HWND client = FindWindowA("glimScreen", nullptr);
    if (!client) {
      closed = true;
      break;
    }
    DWORD pid = 0;
    if (!process && GetWindowThreadProcessId(client, &pid) && pid != GetCurrentProcessId()) {
      process = OpenProcess(SYNCHRONIZE, FALSE, pid);
    }
    // A frozen client never answers: a plain send would block the patcher for ever.
    DWORD_PTR answer = 0;
    if (!SendMessageTimeoutA(client, WM_CLOSE, 0, 0, SMTO_ABORTIFHUNG, kCloseAnswerMs, &answer) &&
        IsWindow(client)) {
      break;  // hung: it cannot be closed
    }
    Sleep(100);
    DestroyWindow(client);
  }
  if (!closed) closed = FindWindowA("glimScreen", nullptr) == nullptr;
  if (process) {
    if (closed && WaitForSingleObject(process, kClientExitMs) != WAIT_OBJECT_0) closed = false;
    CloseHandle(process);
  }
  return closed;
}

void PauseWithMessages() {
  for (int pass = 0; pass < 10; ++pass) {
    Sleep(300);
    DrainMessages();
  }
}

void RunPatchSequence(const char* commandLine) {
  if (!CloseRunningClient()) {
    ShowErrorBox("IXO is still running in the background.  The patch can not be applied while IXO is running",
                 "IXO process still running");
    PostQuitMessage(0);
    return;
  }

  // A "/path" value too long for the folder buffer comes back empty, never cut: an empty
  // folder is no client folder, so the user is asked for it.
  char clientFolder[MAX_PATH] = "";
  if (!ixo::GetOption(clientFolder, sizeof clientFolder, commandLine, "/path")) FindInstallFolder(clientFolder);
  ixo::NormalizeFolderPath(clientFolder);

  int32_t fromVersion = 0;
  int32_t toVersion = 0;
  ReadVersionPair(&fromVersion, &toVersion);
  if (fromVersion == 0 && toVersion == 0) {
    ShowErrorBox(kUnexpectedError, kUnexpectedErrorCaption);
    PostQuitMessage(0);
    return;
  }

  // A patch made from several old builds lists the others on the record's third line: a
  // client of any of them is accepted, and is named by its own build.
  const ixo::OtherBuilds otherBuilds = ReadOtherBuilds();
  if (!IsClientFolder(clientFolder)) {
    char workingFolder[MAX_PATH] = "c:\\";
    if (!ConfirmInstallFolder(workingFolder, fromVersion, otherBuilds)) {
      PostQuitMessage(0);
      return;
    }
    std::memcpy(clientFolder, workingFolder, sizeof clientFolder);
  }

  const int32_t shownFrom =
      otherBuilds.count == 0 ? fromVersion : ixo::BuildToName(fromVersion, otherBuilds, ReadClientBuild(clientFolder));

  CreateProgressWindow(clientFolder);
  char heading[128];
  std::snprintf(heading, sizeof heading, "Patching IXO from %d to %d", static_cast<int>(shownFrom),
                static_cast<int>(toVersion));

  LogLine("starting");
  if (ixo::GetOption(nullptr, 0, commandLine, "/sleep")) {
    LogLine("wait a sec...");
    PauseWithMessages();
  }
  LogLine("Applying patch");
  SetHeading(heading);

  if (!ApplyPatch(clientFolder)) {
    ShowErrorBox(kUnexpectedError, kUnexpectedErrorCaption);
    PostQuitMessage(0);
    return;
  }

  if (commandLine && commandLine[0]) {
    const bool startClient = ixo::GetOption(nullptr, 0, commandLine, "/start_client");
    char patches[ixo::kCommandTextSize];
    const ixo::OptionStatus chain = ixo::FindOption(commandLine, "/patches", patches, sizeof patches);
    if (chain != ixo::OptionStatus::kAbsent) {
      if (chain == ixo::OptionStatus::kPresent) {
        StartNextPatcher(clientFolder, patches, startClient);
      } else {
        // A list too long for its buffer cannot be handed on whole: nothing is started
        // from a cut text, and the player is told which patcher to run.
        std::string whole(std::strlen(commandLine) + 1, '\0');
        ixo::FindOption(commandLine, "/patches", &whole[0], whole.size());
        ReportUnstartableChain(clientFolder, whole.c_str());
      }
      PostQuitMessage(0);
      return;
    }
    if (startClient) {
      StartClient(clientFolder);
      PostQuitMessage(0);
      return;
    }
  }

  char text[128];
  std::snprintf(text, sizeof text, "IXO client upgraded from %d to %d.", static_cast<int>(shownFrom),
                static_cast<int>(toVersion));
  MessageBoxA(nullptr, text, "Patch applied", MB_OK);
  PostQuitMessage(0);
}
