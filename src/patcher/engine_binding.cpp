/*
 * Runs the extracted patch engine and turns its result into log lines and message boxes.
 * ApplyPatch extracts the payload, checks the engine library against the archive entry's bytes
 * before loading it, binds its entry point, builds the command line and calls it with
 * PatchCallback. PatchCallback forwards the engine's messages and progress to the log and the
 * progress window. Once the library is loaded, every return frees it first. Success touches
 * script\compiled.code.
 */
#include "engine_binding.h"

#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "embedded_archive.h"
#include "library_loading.h"
#include "patcher_app.h"
#include "path_rules.h"
#include "payload.h"
#include "progress_math.h"
#include "progress_window.h"

namespace {

constexpr size_t kEngineCommandLineSize = 512;

struct ResultMessage {
  int32_t code;
  const char* text;
};

// Result codes with a fixed text. A code not listed here gets a box showing its number instead, at
// the end of ApplyPatch.
const ResultMessage kResultMessages[] = {
    {kIxoOutOfMemory, "Not enough memory to complete the operation"},
    {kIxoCannotOpenPatch, "Error opening patch file, could be caused by a disk error"},
    {kIxoInvalidPatch, "Invalid patch file, the patch file has been corrupted"},
    {kIxoOldFileNotFound, "Old file not found, the patcher did not find the file it was trying to update"},
    {kIxoCannotOpenOutput,
     "PATCH was unable to open the named file. It was attempting to open this file to \t\t\t\t\tcreate a file for the "
     "updated version of the system. This can be caused by a disk\t\t\t\t\tor network error or if a directory exists "
     "by the same name as the file that PATCH is trying to open."},
    {kIxoDiskFull, "Insufficient Disk Space to Apply Patch "},
    {kIxoOldFileMismatch, "Could not patch the file because the size or checksum of the file is invalid"},
    {kIxoWriteDenied, "This error is usually caused by a write permission error. This file may be locked or in use."},
};

}  // namespace

void ShowPatchError(const char* text) {
  LogLine(text);
  ShowErrorBox(text, "Error applying patch");
}

void TouchFile(const char* path) {
  // Write-attributes access is enough for SetFileTime. No sharing is granted, so an open that
  // conflicts with another handle fails and is only logged.
  HANDLE file = CreateFileA(path, FILE_WRITE_ATTRIBUTES, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    LogLine(FormatText("unable to open %s, error=%d", path, static_cast<int>(GetLastError())));
    return;
  }
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  SetFileTime(file, &now, &now, &now);
  CloseHandle(file);
}

bool ApplyPatch(const char* clientFolder) {
  const char* patchEntry = nullptr;
  char cacheFolder[MAX_PATH];
  // On success ExtractPayload fills patchEntry and cacheFolder. On failure nothing is loaded.
  if (!ExtractPayload(clientFolder, &patchEntry, cacheFolder)) return false;

  LogLine("loading .dll");
  // The path fits: the library was just extracted under the same name. It is loaded only
  // if the file still holds the entry's bytes, and nobody can swap it until it is loaded.
  char libraryPath[MAX_PATH];
  HMODULE engine = nullptr;
  if (ixo::JoinPath(libraryPath, cacheFolder, "patchw32.dll")) {
    uint32_t size = 0;
    // Without a current archive reader, data stays null and LoadExtractedLibrary refuses the file.
    const unsigned char* data = g_archive ? g_archive->MapEntry("patchw32.dll", &size) : nullptr;
    engine = LoadExtractedLibrary(libraryPath, data, size);
  }
  if (!engine) {
    LogLine(FormatText("error loading %s", libraryPath));
    ShowErrorBox("Error loading library", "LoadLibrary failed");
    return false;
  }

  auto apply = reinterpret_cast<IxoPatchApplyFn>(reinterpret_cast<void*>(GetProcAddress(engine, IXO_ENGINE_ENTRY_POINT)));
  if (!apply) {
    char text[128];
    std::snprintf(text, sizeof text, "Error binding to dll, %d", static_cast<int>(GetLastError()));
    LogLine(text);
    FreeLibrary(engine);
    return false;
  }

  LogLine("patching the client");
  char commandLine[kEngineCommandLineSize];
  if (!ixo::BuildEngineCommandLine(commandLine, sizeof commandLine, clientFolder, cacheFolder, patchEntry)) {
    LogLine("error, the client folder and the patch file name are too long for the patch engine");
    FreeLibrary(engine);
    return false;
  }
  OutputDebugStringA(commandLine);

  // The engine reports through PatchCallback during this call. The library is released as soon as
  // the call returns.
  const int32_t result = apply(commandLine, PatchCallback, 1);
  FreeLibrary(engine);

  char text[128];
  std::snprintf(text, sizeof text, "RTPatchApply returned %d", static_cast<int>(result));
  LogLine(text);

  // Only kIxoOk counts as success. Any other value, listed or not, ends in an error box and false.
  if (result == kIxoOk) {
    LogLine("updating timestamp on compiled.code");
    char codePath[MAX_PATH];
    // JoinPath refuses a path that would not fit, and then the touch is skipped and only logged.
    if (ixo::JoinPath(codePath, clientFolder, "script\\compiled.code")) {
      TouchFile(codePath);
    } else {
      LogLine(FormatText("unable to open %s\\script\\compiled.code, error=%d", clientFolder, 206));
    }
    LogLine("done");
    return true;
  }
  // The table is searched in order, and the first matching code picks the text.
  for (const ResultMessage& m : kResultMessages) {
    if (m.code == result) {
      ShowPatchError(m.text);
      return false;
    }
  }
  std::snprintf(text, sizeof text, "Error applying patch: %d", static_cast<int>(result));
  LogLine(text);
  ShowErrorBox(text, "Error applying patch");
  return false;
}

// Every call first drains pending window messages, so the progress window keeps responding while
// the engine works. Ids not handled below are ignored.
void* IXO_STDCALL PatchCallback(unsigned id, void* data) {
  static char empty[1] = "";
  DrainMessages();
  switch (id) {
    case kIxoCbMessage1:
    case kIxoCbMessage2:
    case kIxoCbMessage3:
    case kIxoCbMessage4:
    case kIxoCbMessage10:
    case kIxoCbMessage11:
    case kIxoCbMessage12:
      LogLine(static_cast<const char*>(data));
      break;
    case kIxoCbFileProgress:
      // A null pointer is skipped. Otherwise the raw value is converted by EngineProgressPercent
      // into the percent the file bar shows.
      if (data) SetFileProgress(ixo::EngineProgressPercent(*static_cast<const uint32_t*>(data)));
      break;
    case kIxoCbFileCount:
      if (data) SetFileCount(*static_cast<const int32_t*>(data));
      break;
    case kIxoCbFileStart:
      if (data) {
        // The name is kept whole (no 1024-byte cut), logged, then shown above bar 1003.
        const std::string name(static_cast<const char*>(data));
        LogLine(name);
        SetCurrentFile(name.c_str());
      }
      break;
    case kIxoCbFileEnd:
      // The bar is reset before FinishFile, so the next file starts from zero.
      SetFileProgress(0);
      FinishFile();
      break;
    case kIxoCbSearching:
      LogLine("Searching for Systems to Update...");
      break;
    default:
      break;
  }
  return empty;
}
