// The patcher's one run: make sure the client is not running, settle the client folder
// and the version pair, show the progress window, apply the patch, and hand over to the
// next patcher, start the client, or report success. Every end posts the quit message.
#pragma once

void RunPatchSequence(const char* commandLine);

// Asks the client's main window (class "glimScreen") to close, up to three times, each
// time waiting a bounded time for an answer. true when no such window is left and the
// process that owned it has ended (waited for a few seconds); false for a window that
// survives or does not answer, or a process that stays.
bool CloseRunningClient();

// Waits 3 seconds in 10 passes of 300 ms, draining the message queue after each.
void PauseWithMessages();
