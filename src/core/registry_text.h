// The two registry values from which the client folder is first guessed, as text.
#pragma once

#include <cstddef>

namespace ixo {

// The text of a registry value whose `size` bytes were read, whatever its type: the
// bytes up to the first NUL among them, or all of them when the value was stored
// without its terminating NUL. false, with out "", when that text and its NUL do not
// fit outSize (such a value counts as unreadable).
bool RegistryValueText(const unsigned char* data, size_t size, char* out, size_t outSize);

// The "UninstallString" names the uninstaller, a file name of 13 characters, inside the
// client folder: the folder is the text without its last 13 characters (a trailing
// backslash stays; quotes and arguments are not recognised). A text shorter than 13
// characters names no folder: false, and the text is left as it was.
constexpr size_t kUninstallerNameLength = 13;
bool CutUninstallString(char* text);

}  // namespace ixo
