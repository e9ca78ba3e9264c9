// The patcher's one run: make sure the client is not running, settle the client folder
// and the version pair, show the progress window, apply the patch, and hand over to the
// next patcher, start the client, or report success. Every end posts the quit message.
#pragma once

void RunPatchSequence(const char* commandLine);

// Asks the client's main window (class "glimScreen") to close, up to three times.
// true when no such window is left.
bool CloseRunningClient();

// Waits 3 seconds in 10 passes of 300 ms, draining the message queue after each.
void PauseWithMessages();
