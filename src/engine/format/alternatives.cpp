/*
 * Checks a directory's alternative groups against the shape rules in alternatives.h, one group at
 * a time. GroupEnd finds where each group ends through ContinuesGroup, and AlternativeGroupProblem
 * returns the first broken rule as text naming the group's first path, or an empty string when
 * none is broken.
 */
#include "format/alternatives.h"

#include <set>
#include <tuple>

#include "format/client_path.h"

namespace ixo::engine {

// With records at paths "a", "a", "b", all with kFlagAlternative, GroupEnd(records, 0) is 2; a
// record without kFlagAlternative ends its own group at begin + 1.
size_t GroupEnd(const std::vector<PatchRecord>& records, size_t begin) {
  size_t end = begin + 1;
  while (end < records.size() && ContinuesGroup(records[end - 1], records[end])) ++end;
  return end;
}

std::string AlternativeGroupProblem(const std::vector<PatchRecord>& records, size_t maxMembers) {
  for (size_t begin = 0; begin < records.size();) {
    const size_t end = GroupEnd(records, begin);
    const PatchRecord& first = records[begin];
    const std::string at = "the alternatives for '" + first.path + "'";
    if ((first.flags & kFlagRepair) != 0 && !first.Alternative()) return at + ": a repair outside a group";
    if (!first.Alternative()) {
      begin = end;
      continue;
    }
    if (end - begin > maxMembers) return at + ": more members than old builds";
    std::set<std::tuple<std::string, uint64_t, Fingerprint>> sources;
    for (size_t i = begin; i < end; ++i) {
      const PatchRecord& m = records[i];
      if (!m.WritesFile()) return at + ": a member that writes no file";
      if (m.newSize != first.newSize || m.newPrint != first.newPrint || m.NewReadOnly() != first.NewReadOnly()) {
        return at + ": members that make different files";
      }
      const bool last = i + 1 == end;
      if (m.kind == RecordKind::kAddFile && !last) return at + ": an AddFile before the last member";
      if (m.Repair() && !(last && m.kind == RecordKind::kAddFile)) return at + ": a repair that is not the last AddFile";
      // AddFile members read no source, so only the other kinds enter the set; sources compare by
      // FoldCase key, old size and old fingerprint together.
      if (m.kind != RecordKind::kAddFile && !sources.emplace(FoldCase(m.source), m.oldSize, m.oldPrint).second) {
        return at + ": one source content named twice";
      }
    }
    if (end - begin == 1 && !first.Repair()) return at + ": a group of one that is no repair";
    begin = end;
  }
  return "";
}

}  // namespace ixo::engine
