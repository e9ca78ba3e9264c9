/*
 * Checks whether a folder is a client installation and, through the locate dialog, keeps asking
 * until the user gives one that holds the marker file and an accepted build. IsClientFolder and
 * ReadClientBuild each build a path inside the folder and open one file. ConfirmInstallFolder
 * calls both on every pass, and the dialog rewrites the caller's folder buffer in place between
 * passes.
 */
#include "client_check.h"

#include <cstdio>

#include "boot_ini.h"
#include "locate_dialog.h"
#include "path_rules.h"

namespace {
constexpr size_t kClientPathSize = 256;
}

bool IsClientFolder(const char* folder) {
  if (!folder[0]) return false;
  char path[kClientPathSize];
  if (!ixo::JoinPath(path, folder, "tolm.dll")) return false;
  // The file is opened with no access rights, so only whether it opens is tested and nothing is
  // read.
  HANDLE file = CreateFileA(path, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

int32_t ReadClientBuild(const char* folder) {
  char path[kClientPathSize];
  if (!folder[0] || !ixo::JoinPath(path, folder, "boot.ini")) return 0;
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 0;
  char data[ixo::kBootIniProbeSize];
  DWORD got = 0;
  int32_t build = 0;
  // This is a single read of at most kBootIniProbeSize bytes. A failed read leaves build 0, which
  // is then judged like any other build.
  if (ReadFile(file, data, sizeof data, &got, nullptr)) build = ixo::ParseClientBuild(data, got);
  CloseHandle(file);
  return build;
}

bool ConfirmInstallFolder(char (&folder)[MAX_PATH], int32_t expectedBuild, const ixo::OtherBuilds& otherBuilds) {
  LocateFolderDialog dialog;
  for (;;) {
    if (!IsClientFolder(folder)) {
      if (dialog.Run(folder) != IDOK) return false;
      if (!IsClientFolder(folder)) {
        MessageBoxA(nullptr, "This path does not seem to be correct, please try again.", "invalid path",
                    MB_ICONERROR | MB_OK);
        continue;
      }
    }
    const int32_t build = ReadClientBuild(folder);
    if (build == expectedBuild || otherBuilds.Contains(build)) return true;

    char text[256];
    std::snprintf(text, sizeof text,
                  "Incorrect version, this patch file should be applied to version %d but the client found at %s is "
                  "version %d",
                  static_cast<int>(expectedBuild), folder, static_cast<int>(build));
    MessageBoxA(nullptr, text, "Incorrect version", MB_ICONERROR | MB_OK);
    if (dialog.Run(folder) != IDOK) return false;
  }
}
