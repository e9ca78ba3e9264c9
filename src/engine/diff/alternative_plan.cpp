#include "diff/alternative_plan.h"

#include <map>
#include <set>
#include <tuple>

#include "format/client_path.h"

namespace ixo::engine {

namespace {

// The ways from every old build to one new file, gathered before they become records.
struct Ways {
  std::vector<Planned> exact;    // deltas from the file itself, copies of equal content
  std::vector<Planned> guessed;  // deltas from a file of the same name elsewhere: kept if smaller
  const Planned* add = nullptr;  // some build has no source (or an empty one)
  const Planned* attributes = nullptr;
  // Each source content met, by what a record tells of it, with its full digest.
  std::map<std::tuple<std::string, uint64_t, Fingerprint>, Digest> sources;
};

// false when two old builds hold different contents of one source with the same size and
// fingerprint: apply could not tell them apart.
bool Gather(const Planned& p, Ways* ways) {
  const PatchRecord& r = p.record;
  switch (r.kind) {
    case RecordKind::kSetAttributes:
      ways->attributes = &p;
      return true;
    case RecordKind::kAddFile:
      ways->add = &p;
      return true;
    default:
      break;
  }
  const auto [seen, fresh] = ways->sources.emplace(std::make_tuple(FoldCase(r.source), r.oldSize, r.oldPrint),
                                                   p.oldFile ? p.oldFile->sha : Digest{});
  if (!fresh) return !p.oldFile || seen->second == p.oldFile->sha;
  const bool guess = r.kind == RecordKind::kDeltaFile && FoldCase(r.source) != FoldCase(r.path);
  (guess ? ways->guessed : ways->exact).push_back(p);
  return true;
}

}  // namespace

std::string OldBuildListProblem(const std::vector<std::string>& oldDirs, const DiffOptions& opt) {
  if (oldDirs.empty()) return "no old build";
  if (oldDirs.size() - 1 > kMaxOtherOldBuilds) {
    return "more than " + std::to_string(kMaxOtherOldBuilds + 1) + " old builds for one patch";
  }
  if (opt.otherOldBuilds.size() != oldDirs.size() - 1) return "the old builds are not given one per old folder";
  std::set<uint32_t> seen;
  if (opt.oldBuild != 0) seen.insert(opt.oldBuild);
  for (size_t b = 0; b < opt.otherOldBuilds.size(); ++b) {
    const uint32_t build = opt.otherOldBuilds[b];
    if (build > 0x7FFFFFFF) return "build " + std::to_string(build) + " of '" + oldDirs[b + 1] + "' is too large";
    if (build != 0 && !seen.insert(build).second) {
      return "two old folders are build " + std::to_string(build) + " ('" + oldDirs[b + 1] + "' is one)";
    }
  }
  return "";
}

Status PlanAlternatives(const std::vector<Tree>& oldTrees, const Tree& newTree, const DiffOptions& opt,
                        std::vector<Planned>* planned, BuildReport* report, std::string* error) {
  // Each build planned on its own; the per-build counts are not the patch's.
  std::vector<std::vector<Planned>> perBuild(oldTrees.size());
  for (size_t b = 0; b < oldTrees.size(); ++b) {
    BuildReport ignored;
    const Status s = PlanFromOneBuild(oldTrees[b], newTree, opt, &perBuild[b], &ignored, error);
    if (s != Status::kOk) return s;
  }
  std::map<std::string, Ways> byTarget;  // folded new path
  std::map<std::string, Planned> makeFolders, removeFiles, removeFolders;
  for (const std::vector<Planned>& records : perBuild) {
    for (const Planned& p : records) {
      const std::string key = FoldCase(p.record.path);
      switch (p.record.kind) {
        case RecordKind::kMakeFolder: makeFolders.emplace(key, p); break;
        case RecordKind::kRemoveFile: removeFiles.emplace(key, p); break;
        case RecordKind::kRemoveFolder: removeFolders.emplace(key, p); break;
        default:
          if (!Gather(p, &byTarget[key])) {
            *error = "the old builds hold two contents of '" + p.record.source +
                     "' with the same size and fingerprint, which apply cannot tell apart: build the patch from "
                     "fewer old builds";
            return Status::kBadTree;
          }
          break;
      }
    }
  }

  *report = BuildReport{};
  for (const auto& [key, p] : makeFolders) planned->push_back(p);
  report->foldersMade = static_cast<unsigned>(makeFolders.size());
  for (const auto& [key, f] : newTree.files) {
    Ways& ways = byTarget[key];
    const bool repair = opt.repairMaxSize > 0 && f.size <= opt.repairMaxSize;
    std::vector<Planned> members = ways.exact;
    bool needAdd = ways.add != nullptr;
    // A guessed delta may turn into an AddFile once diffed (when it is not smaller), so it
    // can only stand last, and alone: otherwise the build it serves takes the whole file.
    if (ways.guessed.size() == 1 && !needAdd && !repair) {
      members.push_back(ways.guessed.front());
    } else if (!ways.guessed.empty()) {
      needAdd = true;
    }
    if (needAdd || repair) {
      Planned add;
      add.record.kind = RecordKind::kAddFile;
      add.record.path = f.path;
      add.record.flags = f.readOnly ? kFlagNewReadOnly : 0;
      add.record.newSize = f.size;
      add.record.newPrint = FingerprintOf(f.sha);
      add.newFile = &f;
      // Carried only for repair: taking it means the client's file matched no old build.
      if (!needAdd) add.record.flags |= kFlagRepair;
      members.push_back(add);
    }
    if (members.empty()) {
      if (ways.attributes) {
        planned->push_back(*ways.attributes);
        ++report->attributes;
      } else {
        ++report->unchanged;
      }
      continue;
    }
    const bool group = members.size() > 1 || (members.front().record.flags & kFlagRepair) != 0;
    for (Planned& m : members) {
      if (group) m.record.flags |= kFlagAlternative;
      planned->push_back(m);
    }
    switch (members.front().record.kind) {
      case RecordKind::kCopyFile: ++report->copied; break;
      case RecordKind::kDeltaFile:
        if (FoldCase(members.front().record.source) == key) ++report->modified;
        else ++report->added;
        break;
      default:
        // A repair copy alone: the file is the same in every old build.
        if ((members.front().record.flags & kFlagRepair) != 0) ++report->unchanged;
        else ++report->added;
        break;
    }
  }
  for (const auto& [key, p] : removeFiles) planned->push_back(p);
  for (const auto& [key, p] : removeFolders) planned->push_back(p);
  report->removed = static_cast<unsigned>(removeFiles.size());
  report->foldersRemoved = static_cast<unsigned>(removeFolders.size());
  return Status::kOk;
}

}  // namespace ixo::engine
