// The patch parser over hostile bytes: a header or directory it accepts holds nothing it
// did not read (encoding it again gives the same bytes) and breaks none of the rules apply
// relies on: client paths only, each target once, nothing written inside a path that
// becomes a file, payload blocks exactly when some record needs data, a transform only on
// a delta with data.
//
// Input: the 80-byte header, then the directory as it is once decoded.
#include <cstdint>
#include <set>
#include <string>

#include "format/client_path.h"
#include "format/patch_format.h"
#include "fuzz_support.h"

using namespace ixo::engine;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::optional<PatchHeader> header = DecodeHeader(data, size);
  if (!header) return 0;
  IXO_FUZZ_CHECK(size >= kHeaderSize, "a header accepted from fewer than 80 bytes");
  IXO_FUZZ_CHECK(EncodeHeader(*header) == std::string(reinterpret_cast<const char*>(data), kHeaderSize),
                 "the header does not encode back into its bytes");
  IXO_FUZZ_CHECK(header->FileSize() > header->payloadSize, "the file size overflows");

  std::string why;
  const std::optional<std::vector<PatchRecord>> records =
      DecodeDirectory(data + kHeaderSize, size - kHeaderSize, *header, &why);
  if (!records) {
    IXO_FUZZ_CHECK(!why.empty(), "a directory refused without a reason");
    return 0;
  }
  IXO_FUZZ_CHECK(records->size() == header->recordCount, "record count differs from the header's");
  IXO_FUZZ_CHECK(EncodeDirectory(*records) == std::string(reinterpret_cast<const char*>(data + kHeaderSize), size - kHeaderSize),
                 "the directory does not encode back into its bytes");
  std::set<std::string> targets;
  bool anyData = false;
  for (const PatchRecord& r : *records) {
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
    if (r.kind != RecordKind::kRemoveFile && r.kind != RecordKind::kRemoveFolder) {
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
