// Names as Windows compares them: two names are one when their UTF-16 code units are equal
// after each unit went through the system's upper-case table (NTFS keeps a copy of it on
// every volume; CompareStringOrdinal with ignoreCase uses it too). The table holds the
// simple upper-case mappings of the Basic Multilingual Plane that round-trip; characters
// beyond it (surrogate pairs) and everything else map to themselves.
#pragma once

namespace ixo::engine {

char16_t WindowsUpcase(char16_t unit);

}  // namespace ixo::engine
