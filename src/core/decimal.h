// Reading numbers the way the C library's atoi reads them, without its undefined
// behaviour: bounded by an explicit end, saturating at the int32 limits on overflow.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ixo {

// Skips leading white space (space, \t, \n, \v, \f, \r), takes one optional '+' or '-',
// then decimal digits up to the first other byte or `end`. No digits give 0.
int32_t ParseAtoi(const char* begin, const char* end);

}  // namespace ixo
