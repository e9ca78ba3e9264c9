// Client-relative paths as a patch stores them: UTF-8, components joined by '\', compared
// the way Windows compares names (windows_upcase.h). A path that passes IsValidClientPath
// names a file or folder strictly inside the client folder, whatever the platform.
#pragma once

#include <string>

namespace ixo::engine {

inline constexpr size_t kMaxClientPath = 1024;

// Empty when `path` is acceptable; otherwise why not ("reserved device name 'CON'").
// Refused: text that is not well-formed UTF-8, empty paths or components, "." and "..", a
// leading or doubled '\', a drive or stream colon, characters < 32 and <>:"/|?*, a trailing
// dot or blank in any component, reserved device names (CON, PRN, AUX, NUL, COM1-9,
// LPT1-9, with or without extension), paths longer than kMaxClientPath bytes.
std::string ClientPathProblem(const std::string& path);
inline bool IsValidClientPath(const std::string& path) { return ClientPathProblem(path).empty(); }

// The comparison key: two paths name the same file on Windows exactly when their keys are
// equal. Each character of the BMP goes through WindowsUpcase ('a' becomes 'A', 'ä' 'Ä',
// 'σ' 'Σ'); other characters, and bytes that are not well-formed UTF-8, stay as they are.
std::string FoldCase(const std::string& path);

// "a\b\c" -> "a\b"; "c" -> "".
std::string ParentPath(const std::string& path);

// The last component: "a\b\c" -> "c".
std::string BaseName(const std::string& path);

}  // namespace ixo::engine
