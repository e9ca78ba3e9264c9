// The build number of a client folder, read the way a patcher reads it and, beside that,
// strictly: the tool refuses a folder whose "boot.ini" a client might read otherwise than
// the author meant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ixo::tools {

struct BuildReading {
  int32_t build = 0;         // the agreed build; 0 when refused
  int32_t clientReads = 0;   // what a patcher reads from the same bytes
  std::string problem;       // empty when the build is sound; otherwise what is wrong, quoting the line
};

// `data` holds the file's first bytes (kBootIniProbeSize of them, fewer for a shorter
// file). The strict reading takes the one line whose key is exactly "build", outside any
// section or in "[client]", with a value of decimal digits only (no sign, no blanks) that
// fits a positive 32-bit number; a second such line is refused. The build is accepted only
// when a patcher reads the same number from the same bytes.
BuildReading ReadBuildStrictly(const char* data, size_t size);

// The same for <folder>/boot.ini; a missing or unreadable file is a problem naming it.
BuildReading ReadFolderBuild(const std::string& folder);

}  // namespace ixo::tools
