#include "embedded_archive.h"

#include "archive_end.h"

EmbeddedArchive* g_archive = nullptr;

namespace {

// Seek-and-read access to the open program file, for the directory reader.
class HandleSource : public ixo::ByteSource {
 public:
  explicit HandleSource(HANDLE file) : file_(file) {}
  bool ReadAt(uint64_t offset, void* dst, size_t n) override {
    if (offset > 0x7FFFFFFFu || n > 0x7FFFFFFFu) return false;
    if (SetFilePointer(file_, static_cast<LONG>(offset), nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER) return false;
    DWORD got = 0;
    return ReadFile(file_, dst, static_cast<DWORD>(n), &got, nullptr) && got == n;
  }

 private:
  HANDLE file_;
};

}  // namespace

EmbeddedArchive::EmbeddedArchive() {
  char path[MAX_PATH];
  const DWORD len = GetModuleFileNameA(nullptr, path, MAX_PATH);
  // A path cut to fit the buffer would name another file: keep none instead.
  if (len > 0 && len < MAX_PATH) programPath_.assign(path, len);
}

EmbeddedArchive::~EmbeddedArchive() {
  if (mapping_) CloseHandle(mapping_);
}

bool EmbeddedArchive::OpenArchive() {
  if (directory_) return true;
  if (programPath_.empty()) return false;

  HANDLE file = CreateFileA(programPath_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_READONLY, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const DWORD size = GetFileSize(file, nullptr);
  if (size == INVALID_FILE_SIZE) {
    CloseHandle(file);
    return false;
  }
  HandleSource source(file);
  // A signed patcher ends in its certificate table; the trailer stands right before it.
  std::optional<ixo::ArchiveDirectory> dir = ixo::ReadArchiveDirectory(source, ixo::FindArchiveEnd(source, size));
  if (!dir) {
    CloseHandle(file);
    return false;
  }
  // A mapping that cannot be made leaves the directory usable; every MapEntry then fails.
  HANDLE mapping = CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr);
  if (mapping_) CloseHandle(mapping_);
  mapping_ = mapping;
  CloseHandle(file);
  directory_ = std::move(dir);
  return true;
}

const ixo::ArchiveEntryInfo* EmbeddedArchive::FindMappable(const char* name) {
  if (!OpenArchive()) return nullptr;
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  granularity_ = info.dwAllocationGranularity;

  const int index = ixo::FindArchiveEntry(*directory_, name);
  if (index < 0) return nullptr;
  const ixo::ArchiveEntryInfo& entry = directory_->entries[static_cast<size_t>(index)];
  if (!entry.dataInFile || !mapping_ || granularity_ == 0) return nullptr;
  return &entry;
}

EmbeddedArchive::Window EmbeddedArchive::MapRange(uint64_t offset, uint32_t length) {
  const ixo::EntryView place = ixo::PlaceEntryView(offset, length, granularity_);
  if (place.viewSize > 0x7FFFFFFFu) return {};
  // A view of length 0 would mean "to the end of the file"; an empty range maps one
  // byte instead (the trailer always follows the data, so that byte exists).
  const SIZE_T mapLength = place.viewSize == 0 ? 1 : static_cast<SIZE_T>(place.viewSize);
  void* view = MapViewOfFile(mapping_, FILE_MAP_READ, static_cast<DWORD>(place.viewOffset >> 32),
                             static_cast<DWORD>(place.viewOffset), mapLength);
  if (!view) return {};
  return {view, static_cast<const unsigned char*>(view) + place.delta};
}

const unsigned char* EmbeddedArchive::MapEntry(const char* name, uint32_t* size) {
  const ixo::ArchiveEntryInfo* entry = FindMappable(name);
  if (!entry) return nullptr;
  const Window window = MapRange(entry->offset, entry->size);
  if (!window.data) return nullptr;
  *size = entry->size;
  return window.data;
}

bool EmbeddedArchive::FindEntry(const char* name, uint32_t* size) {
  const ixo::ArchiveEntryInfo* entry = FindMappable(name);
  if (!entry) return false;
  *size = entry->size;
  return true;
}

EmbeddedArchive::Window EmbeddedArchive::MapEntryWindow(const char* name, uint32_t offset, uint32_t length) {
  const ixo::ArchiveEntryInfo* entry = FindMappable(name);
  if (!entry || offset > entry->size || length > entry->size - offset) return {};
  return MapRange(entry->offset + offset, length);
}

void EmbeddedArchive::ReleaseWindow(const Window& window) {
  if (window.base) UnmapViewOfFile(window.base);
}

const char* EmbeddedArchive::GetEntryName(uint32_t index) {
  if (!OpenArchive()) return nullptr;
  if (index >= directory_->entries.size()) return nullptr;
  return directory_->entries[index].name.c_str();
}
