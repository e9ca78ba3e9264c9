/* The binary interface between the patcher and the patch engine library
 * "patchw32.dll": one exported entry point, looked up as "RTPatchApply32@12", and the
 * callback through which the engine reports while it runs. Plain C, 32-bit arguments. */
#pragma once

#include <stdint.h>

#if defined(_WIN32) && defined(__i386__)
#define IXO_STDCALL __stdcall
#else
#define IXO_STDCALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Called by the engine on the caller's thread while RTPatchApply32 runs. Returns a text
 * the engine may look at; the patcher always returns the same empty text. */
typedef void* (IXO_STDCALL* IxoPatchCallback)(unsigned id, void* data);

/* commandLine: "\"<client folder>\" \"<patch file>\""; flag: 1. Returns a result code. */
typedef int32_t(IXO_STDCALL* IxoPatchApplyFn)(const char* commandLine, IxoPatchCallback callback, int32_t flag);

#define IXO_ENGINE_ENTRY_POINT "RTPatchApply32@12"

/* What the engine reports through the callback, by id. */
enum IxoCallbackId {
  kIxoCbMessage1 = 1, /* ids 1-4 and 10-12: a text to log */
  kIxoCbMessage2 = 2,
  kIxoCbMessage3 = 3,
  kIxoCbMessage4 = 4,
  kIxoCbFileProgress = 5, /* data: uint32_t*, low 16 bits in 1/32768 of the file */
  kIxoCbFileCount = 6,    /* data: int32_t*, files the engine will process */
  kIxoCbFileStart = 7,    /* data: the file's name */
  kIxoCbFileEnd = 8,      /* data: unused */
  kIxoCbMessage10 = 10,
  kIxoCbMessage11 = 11,
  kIxoCbMessage12 = 12,
  kIxoCbSearching = 22 /* data: unused */
};

/* Result codes with a message of their own in the patcher; 0 is success. */
enum IxoResultCode {
  kIxoOk = 0,
  kIxoOutOfMemory = 2,
  kIxoCannotOpenPatch = 7,
  kIxoInvalidPatch = 9,
  kIxoOldFileNotFound = 15,
  kIxoCannotOpenOutput = 18,
  kIxoDiskFull = 29,
  kIxoOldFileMismatch = 36,
  kIxoWriteDenied = 38
};

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace ixo {

/* Writes the engine command line "\"<client folder>\" \"<cache folder>\\<patch entry>\""
 * into out (outSize bytes; the patcher's buffer holds 512). No backslash is added when the
 * cache folder already ends in '\' or '/'. Returns false, leaving out an empty text, when
 * the line and its NUL do not fit: a cut path must never reach the engine. */
inline bool BuildEngineCommandLine(char* out, size_t outSize, const char* clientFolder, const char* cacheFolder,
                                   const char* patchEntry) {
  if (outSize == 0) return false;
  const size_t cacheLen = std::strlen(cacheFolder);
  const bool endsInSeparator = cacheLen > 0 && (cacheFolder[cacheLen - 1] == '\\' || cacheFolder[cacheLen - 1] == '/');
  const int n = std::snprintf(out, outSize, "\"%s\" \"%s%s%s\"", clientFolder, cacheFolder,
                              endsInSeparator ? "" : "\\", patchEntry);
  if (n < 0 || static_cast<size_t>(n) >= outSize) {
    out[0] = '\0';
    return false;
  }
  return true;
}

}  // namespace ixo
#endif
