// Running the patch engine: load "patchw32.dll" from the cache folder, call its entry
// point with the engine command line and PatchCallback, report its result code, and
// refresh the time stamps of "script\compiled.code" after a successful patch.
#pragma once

#include "engine_abi.h"

// true when the engine returned 0; false after the failure was logged (and shown in a
// box in every case but a missing entry point).
bool ApplyPatch(const char* clientFolder);

// Logs the text, then shows it in an error box captioned "Error applying patch".
void ShowPatchError(const char* text);

// Sets creation, last-access and last-write time of an existing file to now.
void TouchFile(const char* path);

// The callback handed to the engine; returns the same static empty text for every id.
void* IXO_STDCALL PatchCallback(unsigned id, void* data);
