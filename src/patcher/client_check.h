// Is this folder a client installation of the build the patch expects?
#pragma once

#include <windows.h>

#include <cstdint>

#include "version_record.h"

// true when the folder holds the marker file "tolm.dll" (presence only). An empty
// folder text, or one too long for the marker path, is no client folder.
bool IsClientFolder(const char* folder);

// The build from the folder's "boot.ini" ("build=" line), 0 when none can be read.
int32_t ReadClientBuild(const char* folder);

// Asks the user through the locate dialog until the folder holds the marker and the
// expected build or one of `otherBuilds` (true, the folder left in `folder`) or the user
// cancels (false). A good folder passes without any window. The wrong-build box names the
// expected build.
bool ConfirmInstallFolder(char (&folder)[MAX_PATH], int32_t expectedBuild,
                          const ixo::OtherBuilds& otherBuilds = ixo::OtherBuilds());
