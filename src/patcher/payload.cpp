#include "payload.h"

#include <cstring>
#include <new>

#include "embedded_archive.h"
#include "patcher_app.h"
#include "path_rules.h"
#include "progress_math.h"
#include "progress_window.h"
#include "version_record.h"

namespace {

constexpr DWORD kTransferSize = 65536;
constexpr uint32_t kWindowSize = 256 * kTransferSize;  // 16 MiB of the entry mapped at a time
constexpr DWORD kErrorFilenameTooLong = 206;  // ERROR_FILENAME_EXCED_RANGE

const char kEngineEntry[] = "patchw32.dll";

}  // namespace

void ReadVersionPair(int32_t* fromVersion, int32_t* toVersion) {
  *fromVersion = 0;
  *toVersion = 0;
  if (!g_archive) return;
  uint32_t size = 0;
  const unsigned char* data = g_archive->MapEntry("versionInfoFile.txt", &size);
  if (!data) return;
  const ixo::VersionPair pair = ixo::ParseVersionRecord(data, size);
  *fromVersion = pair.from;
  *toVersion = pair.to;
}

ixo::OtherBuilds ReadOtherBuilds() {
  if (!g_archive) return {};
  uint32_t size = 0;
  const unsigned char* data = g_archive->MapEntry("versionInfoFile.txt", &size);
  if (!data) return {};
  return ixo::ParseOtherBuilds(data, size);
}

bool ExtractEntry(const char* entryName, const char* folder) {
  // The entry is read through views of at most kWindowSize bytes, each given back before
  // the next: a 32-bit process cannot map a patch of a gigabyte or more in one piece.
  uint32_t size = 0;
  EmbeddedArchive::Window window;
  if (g_archive && g_archive->FindEntry(entryName, &size)) {
    window = g_archive->MapEntryWindow(entryName, 0, size < kWindowSize ? size : kWindowSize);
  }
  if (!window.data) {
    LogLine(FormatText("can't extract %s from this patchfile", entryName));
    return false;
  }
  uint32_t windowStart = 0;
  uint32_t windowEnd = size < kWindowSize ? size : kWindowSize;

  char path[MAX_PATH];
  if (!ixo::JoinPath(path, folder, entryName)) {
    EmbeddedArchive::ReleaseWindow(window);
    // The full path does not fit: report it as the system would, never write a cut path.
    LogLine(FormatText("Erro calling CreateFile(%s\\%s) error=%d", folder, entryName,
                       static_cast<int>(kErrorFilenameTooLong)));
    return false;
  }
  HANDLE file = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    EmbeddedArchive::ReleaseWindow(window);
    LogLine(FormatText("Erro calling CreateFile(%s) error=%d", path, static_cast<int>(error)));
    return false;
  }

  static char buffer[kTransferSize];
  uint32_t done = 0;
  while (done < size) {
    const DWORD chunk = size - done < kTransferSize ? size - done : kTransferSize;
    if (done + chunk > windowEnd) {
      EmbeddedArchive::ReleaseWindow(window);
      windowStart = done;
      windowEnd = done + (size - done < kWindowSize ? size - done : kWindowSize);
      window = g_archive->MapEntryWindow(entryName, windowStart, windowEnd - windowStart);
      if (!window.data) {
        LogLine(FormatText("can't extract %s from this patchfile", entryName));
        CloseHandle(file);
        return false;
      }
    }
    std::memcpy(buffer, window.data + (done - windowStart), chunk);
    DWORD written = 0;
    const BOOL wrote = WriteFile(file, buffer, chunk, &written, nullptr);
    if (!wrote || written == 0) {
      // A write that moves nothing would loop forever: it counts as a failed write.
      const DWORD error = !wrote ? GetLastError() : ERROR_WRITE_FAULT;
      EmbeddedArchive::ReleaseWindow(window);
      LogLine(FormatText("Error writing %s WriteFile failed with error %d", entryName, static_cast<int>(error)));
      CloseHandle(file);
      return false;
    }
    done += written;
    SetFileProgress(ixo::ExtractPercent(done, size));
  }
  EmbeddedArchive::ReleaseWindow(window);
  SetFileProgress(0);
  CloseHandle(file);
  return true;
}

bool ExtractPayload(const char* clientFolder, const char** patchEntry, char (&cacheFolder)[MAX_PATH]) {
  delete g_archive;
  g_archive = new (std::nothrow) EmbeddedArchive();

  LogLine("extracting embedded files");

  const char* patchName = nullptr;
  for (uint32_t i = 0; g_archive; ++i) {
    const char* name = g_archive->GetEntryName(i);
    if (!name) break;
    OutputDebugStringA(name);
    if (std::strstr(name, "ixo") || std::strstr(name, "IXO")) {
      patchName = name;
      break;
    }
  }
  if (!patchName) {
    const char* text = "error, invalid path file, there is no embedded patch file";
    LogLine(text);
    ShowErrorBox(text, "invalid patch file");
    return false;
  }

  bool extracted = false;
  if (ixo::JoinPath(cacheFolder, clientFolder, "cache")) {
    // A client whose "cache" folder was removed would otherwise fail every patch, and the
    // box would blame free space. A file of that name stays as it is: creating the patch
    // file in it then fails and says so.
    CreateDirectoryA(cacheFolder, nullptr);
    extracted = ExtractEntry(patchName, cacheFolder);
  } else {
    LogLine(FormatText("Erro calling CreateFile(%s\\cache\\%s) error=%d", clientFolder, patchName,
                       static_cast<int>(kErrorFilenameTooLong)));
  }
  if (!extracted) {
    LogLine("error extracting embedded patch file");
    ShowErrorBox("Error extracting embedded patch file\n\rcheck if there is enough free space on drive",
                 "Error extracting file");
    return false;
  }
  if (!ExtractEntry(kEngineEntry, cacheFolder)) {
    ShowErrorBox("Error extracting embedded patch dll\n\rcheck if there is enough free space on drive ",
                 "Error extracting file");
    return false;
  }
  *patchEntry = patchName;
  return true;
}
