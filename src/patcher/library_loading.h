// Loading libraries so that no file lying beside a downloaded patcher, or in the folder
// it was started from, is ever taken for a system library or for the engine.
#pragma once

#include <windows.h>

#include <cstdint>

// Drops the current folder from the search for libraries loaded by name and, where the
// system offers SetDefaultDllDirectories (looked up at run time, so the patcher still
// starts where it is missing), restricts that search to the system folder, so that the
// patcher's own folder is not searched either. Called first thing at start-up. Libraries
// the program imports are loaded before it runs; they are all ones that Windows takes from
// its list of known system libraries only (see docs/signing.md).
void RestrictLibrarySearch();

// Registers the progress bar class: InitCommonControlsEx of the common-controls library,
// loaded by its full path in the system folder. false when that library or its entry
// point is missing.
bool InitProgressBarClass();

// Loads the library just extracted to `path` from the `size` bytes at `data`. From before
// its contents are checked until the library is loaded, the file is held open with read
// sharing only, so nobody can write, replace, rename or delete it in between; a file that
// no longer holds exactly those bytes is not loaded. The library is loaded by its full
// path (a relative path is made full against the current folder first). Returns null when
// the file cannot be held, differs, or does not load.
HMODULE LoadExtractedLibrary(const char* path, const unsigned char* data, uint32_t size);
