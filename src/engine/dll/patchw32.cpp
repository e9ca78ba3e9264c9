// patchw32.dll: the patch engine behind the patcher's entry point. A thin shell over
// ApplyPatchCommandLine (api/engine_api.h, which documents the callback ids): it adapts the
// patcher's __stdcall callback and the texts. The patcher is an ANSI program: the command
// line arrives in the ANSI code page and the texts of the callback go back in it, while the
// engine works in UTF-8. No exception leaves the library.
#include <windows.h>

#include <cstdint>
#include <string>

#include "api/engine_api.h"
#include "engine_abi.h"

namespace {

// text in code page `from`, converted to code page `to` through UTF-16. A character that `to`
// cannot hold becomes '?' (no best-fit look-alikes: a name must not turn into another one).
// Empty when the text cannot be converted at all.
std::string Convert(const char* text, UINT from, UINT to) {
  if (from == to || *text == '\0') return text;
  const int wideLength = MultiByteToWideChar(from, 0, text, -1, nullptr, 0);
  if (wideLength <= 0) return {};
  std::wstring wide(static_cast<size_t>(wideLength), L'\0');
  MultiByteToWideChar(from, 0, text, -1, &wide[0], wideLength);
  // CP_UTF8 takes neither the flag nor a default character (and can hold everything).
  const DWORD flags = to == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
  const char* fallback = to == CP_UTF8 ? nullptr : "?";
  const int length = WideCharToMultiByte(to, flags, wide.c_str(), -1, nullptr, 0, fallback, nullptr);
  if (length <= 0) return {};
  std::string out(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(to, flags, wide.c_str(), -1, &out[0], length, fallback, nullptr);
  out.resize(static_cast<size_t>(length - 1));
  return out;
}

bool CarriesText(uint32_t id) {
  switch (id) {
    case kIxoCbMessage1:
    case kIxoCbMessage2:
    case kIxoCbMessage3:
    case kIxoCbMessage4:
    case kIxoCbFileStart:
    case kIxoCbMessage10:
    case kIxoCbMessage11:
    case kIxoCbMessage12: return true;
    default: return false;
  }
}

const char* ForwardToPatcher(uint32_t id, void* data, void* context) {
  auto callback = reinterpret_cast<IxoPatchCallback>(context);
  if (!callback) return "";
  if (!CarriesText(id) || !data) return static_cast<const char*>(callback(id, data));
  std::string ansi;
  try {
    ansi = Convert(static_cast<const char*>(data), CP_UTF8, GetACP());
  } catch (...) {
    ansi = "?";
  }
  return static_cast<const char*>(callback(id, &ansi[0]));
}

}  // namespace

extern "C" __declspec(dllexport) int32_t IXO_STDCALL RTPatchApply32(const char* commandLine, IxoPatchCallback callback,
                                                                    int32_t /*flag*/) {
  std::string line;
  try {
    if (commandLine) line = Convert(commandLine, GetACP(), CP_UTF8);
  } catch (...) {
    return kIxoOutOfMemory;
  }
  return ixo::engine::ApplyPatchCommandLine(commandLine ? line.c_str() : nullptr, ForwardToPatcher,
                                            reinterpret_cast<void*>(callback));
}
