// A library that looks like the patch engine but exports its entry point under the wrong
// name: declared cdecl, it is exported as plain "RTPatchApply32", not "RTPatchApply32@12",
// so the patcher's lookup must fail (error 127) and the function must never run.
#include <windows.h>

extern "C" __declspec(dllexport) int RTPatchApply32(const char*, void*, int) { return 0; }
