// The patch parser over hostile bytes: a header or directory it accepts holds nothing it
// did not read (encoding it again gives the same bytes) and breaks none of the rules apply
// relies on: client paths only, each target once, nothing written inside a path that
// becomes a file, payload blocks exactly when some record needs data, a transform only on
// a delta with data.
//
// Alternative groups keep their shape: members of one group make one file (same size,
// fingerprint and read-only bit), the whole file only last, a repair copy only there.
//
// Input: the 80-byte header, then the directory as it is once decoded (for format 5 the
// list of other old builds first). Format 6 stores 4-byte fingerprints and a delta's new
// size as its difference from the old.
#include <cstdint>
#include <set>
#include <string>

#include "format/alternatives.h"
#include "format/client_path.h"
#include "format/patch_format.h"
#include "fuzz_support.h"

using namespace ixo::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<PatchHeader> header = DecodeHeader(data, size);
  if (!header) return 0;
  IXO_FUZZ_CHECK(size >= kHeaderSize, "a header accepted from fewer than 80 bytes");
  IXO_FUZZ_CHECK(EncodeHeader(*header) == std::string(reinterpret_cast<const char*>(data), kHeaderSize),
                 "the header does not encode back into its bytes");
  IXO_FUZZ_CHECK(header->FileSize() > header->payloadSize, "the file size overflows");

  const std::optional<size_t> prelude = DecodeDirectoryPrelude(data + kHeaderSize, size - kHeaderSize, &*header);
  if (!prelude) return 0;
  IXO_FUZZ_CHECK(*prelude <= size - kHeaderSize, "the list of old builds read past the directory");
  IXO_FUZZ_CHECK(header->otherOldBuilds.size() <= kMaxOtherOldBuilds, "more old builds than allowed");
  const size_t start = kHeaderSize + *prelude;
  std::string why;
  const std::optional<std::vector<PatchRecord>> records = DecodeDirectory(data + start, size - start, *header, &why);
  if (!records) {
    IXO_FUZZ_CHECK(!why.empty(), "a directory refused without a reason");
    return 0;
  }
  IXO_FUZZ_CHECK(records->size() == header->recordCount, "record count differs from the header's");
  const std::string prefix = header->version >= 5 ? EncodeDirectoryPrelude(header->otherOldBuilds) : "";
  IXO_FUZZ_CHECK(prefix + EncodeDirectory(*records, header->version) ==
                     std::string(reinterpret_cast<const char*>(data + kHeaderSize), size - kHeaderSize),
                 "the directory does not encode back into its bytes");
  std::set<std::string> targets;
  bool anyData = false;
  for (size_t i = 0; i < records->size(); ++i) {
    const PatchRecord& r = (*records)[i];
    IXO_FUZZ_CHECK(header->version >= 5 || (r.flags & kGroupFlags) == 0, "a group in a format 4 patch");
    const bool continues = i > 0 && ContinuesGroup((*records)[i - 1], r);
    if (continues) {
      const PatchRecord& p = (*records)[i - 1];
      IXO_FUZZ_CHECK(p.kind != RecordKind::kAddFile && !p.Repair(), "a member behind the whole file");
      IXO_FUZZ_CHECK(p.newSize == r.newSize && p.newPrint == r.newPrint && p.NewReadOnly() == r.NewReadOnly(),
                     "members of one group that make different files");
    }
    IXO_FUZZ_CHECK(!r.Alternative() || r.WritesFile(), "a group member that writes no file");
    IXO_FUZZ_CHECK(!r.Repair() || (r.Alternative() && r.kind == RecordKind::kAddFile), "a repair that is no whole file");
    anyData = anyData || r.HasData();
    IXO_FUZZ_CHECK(IsValidClientPath(r.path), "an accepted path is no client path");
    IXO_FUZZ_CHECK(r.source.empty() || IsValidClientPath(r.source), "an accepted source is no client path");
    IXO_FUZZ_CHECK(!r.HasData() || header->blockCount > 0, "a record with data and no payload block");
    IXO_FUZZ_CHECK(r.transform == TransformKind::kNone ||
                       (r.kind == RecordKind::kDeltaFile && r.HasData() &&
                        r.transform == TransformKind::kExeProjection && r.transformData.size() <= kMaxTransformData),
                   "a transform on a record that cannot carry it");
    IXO_FUZZ_CHECK(r.kind != RecordKind::kCopyFile || (r.oldSize == r.newSize && r.oldPrint == r.newPrint),
                   "a copy whose content changes");
    if (r.kind != RecordKind::kRemoveFile && r.kind != RecordKind::kRemoveFolder && !continues) {
      IXO_FUZZ_CHECK(targets.insert(FoldCase(r.path)).second, "a path written twice");
    }
  }
  IXO_FUZZ_CHECK(anyData || header->blockCount == 0, "payload blocks that no record uses");
  for (const PatchRecord& file : *records) {
    if (!file.HasNew()) continue;
    const std::string inside = FoldCase(file.path) + "\\";
    for (const PatchRecord& r : *records) {
      if (r.kind == RecordKind::kRemoveFile || r.kind == RecordKind::kRemoveFolder) continue;
      IXO_FUZZ_CHECK(FoldCase(r.path).compare(0, inside.size(), inside) != 0, "a target inside a path that becomes a file");
    }
  }
  return 0;
}
