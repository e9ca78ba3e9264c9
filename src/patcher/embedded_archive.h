// The reader over the archive appended to the patcher's own file. It reads the
// directory once (small reads), maps the whole file read-only once, and hands out
// read-only views of entry data. Views are never unmapped: they stay valid until the
// process ends, also after the reader that made them is destroyed.
#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

#include "archive_format.h"

class EmbeddedArchive {
 public:
  EmbeddedArchive();  // remembers the running program's path; touches no file
  ~EmbeddedArchive();
  EmbeddedArchive(const EmbeddedArchive&) = delete;
  EmbeddedArchive& operator=(const EmbeddedArchive&) = delete;

  // First entry whose name matches (A-Z folded only): pointer to its first data byte
  // and its size, or null (no archive, no such entry, data outside the file, or no view).
  // `size` is written only when an entry is returned.
  const unsigned char* MapEntry(const char* name, uint32_t* size);

  // Like MapEntry, but for an entry too large to map in one piece (a 32-bit process may
  // have no 1.5 GB of free address space in one run): `size` of the first matching entry,
  // without mapping anything. false when MapEntry would give null for a reason other than
  // a failed view (no archive, no such entry, data outside the file).
  bool FindEntry(const char* name, uint32_t* size);
  // A read-only view of `length` bytes of that entry's data from `offset` within it. Unlike
  // MapEntry's views this one is the caller's: it gives it back with ReleaseWindow as soon
  // as it is read. Null when the range lies outside the entry or cannot be mapped.
  struct Window {
    void* base = nullptr;  // what to release
    const unsigned char* data = nullptr;
  };
  Window MapEntryWindow(const char* name, uint32_t offset, uint32_t length);
  static void ReleaseWindow(const Window& window);

  // Name of the entry at `index` in directory order, or null.
  const char* GetEntryName(uint32_t index);

 private:
  // Opens the archive unless that already succeeded; a failed open keeps nothing and
  // is tried again at the next lookup.
  bool OpenArchive();
  // The first entry matching `name` whose data can be mapped, or null.
  const ixo::ArchiveEntryInfo* FindMappable(const char* name);
  // A view of `length` bytes at `offset` in the file; null data when it cannot be mapped.
  Window MapRange(uint64_t offset, uint32_t length);

  std::optional<ixo::ArchiveDirectory> directory_;  // present exactly when open
  HANDLE mapping_ = nullptr;
  uint32_t granularity_ = 0;
  std::string programPath_;  // empty when the path did not fit MAX_PATH
};

// The current reader; start-up creates it, ExtractPayload replaces it once.
extern EmbeddedArchive* g_archive;
