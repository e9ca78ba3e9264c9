// Program-wide basics of the patcher: the instance handle for dialog templates, the
// message-queue drain that keeps windows alive during long steps, and message boxes.
#pragma once

#include <windows.h>

#include <string>

extern HINSTANCE g_instance;

// Removes, translates and dispatches every message waiting in the thread's queue
// (any window of the thread), without waiting. No dialog keyboard handling.
void DrainMessages();

// A message box with no owner window, the error icon and the single OK button.
void ShowErrorBox(const char* text, const char* caption);

// printf-style formatting into a text that grows as needed (texts from outside, such as
// entry names and engine messages, have no fixed bound).
std::string FormatText(const char* format, ...) __attribute__((format(printf, 1, 2)));
