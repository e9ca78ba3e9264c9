// The archive reader over hostile bytes: every read stays inside [0, archiveEnd), no byte
// is read twice, and a directory it accepts is one the writer would have produced.
//
// Input: one mode byte, then the file. Mode 0: the input is the whole file, and the
// archive's end is found as the patcher finds it (in front of a certificate table that
// the file's PE header points to, or at the file's end). Otherwise the input is the
// file's tail: the next three bytes give the size of an image of zeros that stands before
// it (up to 16 MiB, none of it held in memory), so that directory offsets as large as a
// real patcher's are reachable; mode 2 also cuts the last (mode byte / 3) bytes.
#include <cstdint>
#include <cstring>
#include <vector>

#include "archive_end.h"
#include "archive_format.h"
#include "fuzz_support.h"

namespace {

class GuardedSource : public ixo::ByteSource {
 public:
  GuardedSource(const uint8_t* tail, size_t tailSize, uint64_t imageSize, uint64_t archiveEnd)
      : tail_(tail), tailSize_(tailSize), imageSize_(imageSize), end_(archiveEnd) {}
  bool ReadAt(uint64_t offset, void* dst, size_t n) override {
    IXO_FUZZ_CHECK(offset <= end_ && n <= end_ - offset, "a read leaves the archive");
    bytesRead_ += n;
    IXO_FUZZ_CHECK(bytesRead_ <= end_, "more bytes read than the archive holds");
    auto* out = static_cast<unsigned char*>(dst);
    for (size_t i = 0; i < n; ++i) {
      const uint64_t at = offset + i;
      IXO_FUZZ_CHECK(at < imageSize_ + tailSize_, "a read past the input");
      out[i] = at < imageSize_ ? 0 : tail_[at - imageSize_];
    }
    return true;
  }

 private:
  const uint8_t* tail_;
  size_t tailSize_;
  uint64_t imageSize_;
  uint64_t end_;
  uint64_t bytesRead_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0] % 3;
  const uint8_t cut = data[0] / 3;
  ++data, --size;
  uint64_t imageSize = 0;
  if (mode != 0) {
    if (size < 3) return 0;
    imageSize = uint64_t{data[0]} | uint64_t{data[1]} << 8 | uint64_t{data[2]} << 16;
    data += 3, size -= 3;
  }
  uint64_t archiveEnd = imageSize + size;
  if (mode == 0) {
    GuardedSource whole(data, size, 0, size);
    archiveEnd = ixo::FindArchiveEnd(whole, size);
    IXO_FUZZ_CHECK(archiveEnd <= size, "the archive ends behind the file");
  }
  if (mode == 2) archiveEnd = cut > archiveEnd ? 0 : archiveEnd - cut;

  GuardedSource source(data, size, imageSize, archiveEnd);
  const std::optional<ixo::ArchiveDirectory> dir = ixo::ReadArchiveDirectory(source, archiveEnd);
  if (!dir) return 0;

  IXO_FUZZ_CHECK(dir->trailerOffset + ixo::kArchiveTrailerSize == archiveEnd, "the trailer is not the archive's end");
  IXO_FUZZ_CHECK(dir->directoryOffset + uint64_t{4} <= dir->dataStart, "data starts inside the entry count");
  IXO_FUZZ_CHECK(dir->dataStart <= dir->trailerOffset, "the directory runs into the trailer");
  uint64_t offset = dir->dataStart;
  std::vector<ixo::ArchiveWriterEntry> rewritten;
  bool namesWhole = true;
  for (size_t i = 0; i < dir->entries.size(); ++i) {
    const ixo::ArchiveEntryInfo& e = dir->entries[i];
    IXO_FUZZ_CHECK(e.offset == offset, "entries are not back to back");
    IXO_FUZZ_CHECK(e.name.size() <= e.nameLength, "a name longer than stored");
    IXO_FUZZ_CHECK(std::memchr(e.name.data(), '\0', e.name.size()) == nullptr, "a NUL inside a name");
    IXO_FUZZ_CHECK(!e.dataInFile || e.offset + e.size <= dir->trailerOffset, "data reported present runs past the trailer");
    IXO_FUZZ_CHECK(e.dataInFile == (e.offset + e.size <= dir->trailerOffset), "data in the file reported missing");
    const int found = ixo::FindArchiveEntry(*dir, e.name.c_str());
    IXO_FUZZ_CHECK(found >= 0 && static_cast<size_t>(found) <= i, "an entry's own name does not find it");
    const ixo::EntryView view = ixo::PlaceEntryView(e.offset, e.size, 65536);
    IXO_FUZZ_CHECK(view.viewOffset % 65536 == 0 && view.viewOffset + view.delta == e.offset, "view misplaced");
    offset += e.size;
    namesWhole = namesWhole && e.name.size() == e.nameLength;
    rewritten.push_back({e.name, e.size});
  }

  // With no NUL inside a name the directory holds nothing the reader dropped: the writer
  // rebuilds it byte for byte.
  if (namesWhole) {
    const std::vector<unsigned char> built = ixo::BuildArchiveDirectory(rewritten);
    IXO_FUZZ_CHECK(built.size() == dir->dataStart - dir->directoryOffset, "directory size differs from the writer's");
    std::vector<unsigned char> stored(built.size());
    GuardedSource again(data, size, imageSize, archiveEnd);
    IXO_FUZZ_CHECK(again.ReadAt(dir->directoryOffset, stored.data(), stored.size()), "directory unreadable");
    IXO_FUZZ_CHECK(stored == built, "directory bytes differ from the writer's");
  }
  return 0;
}
