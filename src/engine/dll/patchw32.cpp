// patchw32.dll: the patch engine behind the patcher's entry point. A thin shell over
// ApplyPatchCommandLine (api/engine_api.h, which documents the callback ids): it only
// adapts the patcher's __stdcall callback. No exception leaves the library.
#include <cstdint>

#include "api/engine_api.h"
#include "engine_abi.h"

namespace {

const char* ForwardToPatcher(uint32_t id, void* data, void* context) {
  auto callback = reinterpret_cast<IxoPatchCallback>(context);
  return callback ? static_cast<const char*>(callback(id, data)) : "";
}

}  // namespace

extern "C" __declspec(dllexport) int32_t IXO_STDCALL RTPatchApply32(const char* commandLine, IxoPatchCallback callback,
                                                                    int32_t /*flag*/) {
  return ixo::engine::ApplyPatchCommandLine(commandLine, ForwardToPatcher, reinterpret_cast<void*>(callback));
}
