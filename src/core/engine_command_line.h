// The engine's command line: two paths, the client folder and the patch file, each in
// double quotes and separated by blanks ("\"C:\\Games\\IXO\" \"C:\\Games\\IXO\\cache\\IXO1022-1031.rtp\"").
#pragma once

#include <string>

namespace ixo {

// Splits the line into its two paths. A path without quotes runs to the next blank.
// Returns false (outputs untouched) unless exactly two non-empty paths are found.
bool ParseEngineCommandLine(const char* commandLine, std::string* clientFolder, std::string* patchFile);

}  // namespace ixo
