// The patcher's entry: start COM, create the reader over the program's own archive,
// do the whole run, then drain the queue up to the quit message and shut down.
#include <windows.h>

#include <commctrl.h>
#include <objbase.h>

#include <new>

#include "embedded_archive.h"
#include "patcher_app.h"
#include "run_sequence.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR commandLine, int) {
  CoInitialize(nullptr);
  g_instance = instance;

  // The progress bar class must exist before the progress dialog is created.
  INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&controls);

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
