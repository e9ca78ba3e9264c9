// The version record "versionInfoFile.txt": the build a patch applies to and the build it
// produces, each in decimal, lines ended by LF (a CR before it is white space to the
// number reader). A patch made from several old builds lists the others on a third line;
// a reader that knows only two lines reads the same pair from it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ixo {

struct VersionPair {
  int32_t from = 0;
  int32_t to = 0;
};

// Reads only the record's own bytes: the first LF (searched up to the first NUL) ends
// line 1; line 2 runs to the end of the record. Without an LF both numbers are 0.
// A first line of any length is read whole (it never needs a fixed-size field).
VersionPair ParseVersionRecord(const unsigned char* data, size_t size);

// Builds the record text "<from>\r\n<to>\r\n".
void FormatVersionRecord(int32_t from, int32_t to, char* out, size_t outSize);

// The third line: the other builds the patch applies to, in decimal, separated by blanks.
constexpr size_t kMaxOtherBuilds = 64;
struct OtherBuilds {
  int32_t builds[kMaxOtherBuilds] = {};
  size_t count = 0;

  bool Contains(int32_t build) const;
};

// Line 2 ends at the next LF; line 3 runs to its own LF or the end of the record (a NUL
// ends the record, as for line 1), a CR at its end dropped. Every number must be plain
// digits, 1 to 2^31-1, one or more blanks or tabs between them, at most kMaxOtherBuilds of
// them. A line that breaks any of that counts as absent (count 0): the patcher then takes
// only the first build, as it takes a two-line record, rather than guess at the others.
OtherBuilds ParseOtherBuilds(const unsigned char* data, size_t size);

// The build a patcher names as the client's: the client's own build when the record
// accepts it through its third line, otherwise the record's first build (a two-line
// record always names its first build, whatever the client holds).
int32_t BuildToName(int32_t from, const OtherBuilds& others, int32_t clientBuild);

// Builds "<from>\r\n<to>\r\n", followed by "<b1> <b2> ...\r\n" when there are other
// builds. false (and an empty text) when it does not fit `outSize`.
bool FormatVersionRecord(int32_t from, int32_t to, const OtherBuilds& others, char* out, size_t outSize);

}  // namespace ixo
