// A first guess of the client folder from the local machine's registry: the client's
// uninstall entry, else the Program Files folder plus "Vantor\IXO", else "C:\".
// Nothing is checked or reported; the run checks the folder afterwards.
#pragma once

#include <windows.h>

void FindInstallFolder(char (&folder)[MAX_PATH]);
