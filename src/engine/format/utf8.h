// UTF-8: the encoding of every name in a patch and of every path inside the engine (the
// Win32 file system converts to UTF-16 at its calls, the DLL shell from and to the
// patcher's ANSI code page).
#pragma once

#include <string>

namespace ixo::engine {

// Decodes the character at text[*at]. When the bytes there are well-formed UTF-8 (shortest
// form, no surrogate, at most U+10FFFF) returns true with *at moved past them; otherwise
// returns false and changes nothing.
bool NextUtf8(const std::string& text, size_t* at, char32_t* cp);

// Whether all of text is well-formed UTF-8.
bool IsUtf8(const std::string& text);

// Appends cp (at most U+10FFFF, no surrogate) in UTF-8.
void AppendUtf8(std::string* out, char32_t cp);

// The text for a message: each byte that is not part of well-formed UTF-8 shown as \xNN.
std::string ShowUtf8(const std::string& text);

}  // namespace ixo::engine
