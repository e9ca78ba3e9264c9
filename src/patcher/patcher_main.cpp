// The patcher's entry: start COM, create the reader over the program's own archive,
// do the whole run, then drain the queue up to the quit message and shut down.
#include <windows.h>

#include <objbase.h>

#include <new>

#include "embedded_archive.h"
#include "library_loading.h"
#include "patcher_app.h"
#include "run_sequence.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR commandLine, int) {
  // Before anything loads a library by name: none may come from beside the patcher.
  RestrictLibrarySearch();
  CoInitialize(nullptr);
  g_instance = instance;

  // The progress bar class must exist before the progress dialog is created.
  InitProgressBarClass();

  // Without a reader object the run finds no version record and ends with its error box.
  g_archive = new (std::nothrow) EmbeddedArchive();

  RunPatchSequence(commandLine);

  MSG msg;
  while (GetMessageA(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }

  delete g_archive;
  g_archive = nullptr;
  g_instance = nullptr;
  CoUninitialize();
  return 0;
}
