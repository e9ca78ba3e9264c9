// Just enough of the Windows PE format to check a program or library from the outside:
// its sections, its export names, and where an Authenticode certificate table lies.
// Every offset and size is checked against the bytes available; nothing is trusted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "archive_format.h"

namespace ixo {

struct PeSection {
  uint32_t virtualAddress = 0;
  uint32_t virtualSize = 0;
  uint32_t rawOffset = 0;
  uint32_t rawSize = 0;
};

struct PeImage {
  bool is64 = false;
  uint16_t machine = 0;          // 0x14C i386, 0x8664 x86-64
  uint16_t characteristics = 0;  // of the file header; 0x2000 marks a DLL
  uint16_t subsystem = 0;        // 2 a GUI program, 3 a console program
  uint32_t headerOffset = 0;         // of the "PE\0\0" signature
  uint32_t securityDirOffset = 0;    // file offset of the certificate-table data directory entry
  uint32_t certificateOffset = 0;    // the certificate table (a file offset, not an RVA), 0 if none
  uint32_t certificateSize = 0;
  uint32_t exportRva = 0;
  uint32_t exportSize = 0;
  uint32_t importRva = 0;            // the import directory, 0 if none
  uint64_t imageEnd = 0;             // end of the headers and of the last section's raw data
  std::vector<PeSection> sections;
};

inline constexpr uint16_t kPeMachineI386 = 0x14C;
inline constexpr uint16_t kPeFileDll = 0x2000;
inline constexpr uint16_t kPeSubsystemGui = 2;

// Reads the headers of a PE file of `fileSize` bytes; nullopt when it is not one, or when
// a header or section lies outside the file.
std::optional<PeImage> ReadPeImage(ByteSource& source, uint64_t fileSize);

// The names the image exports, in table order; empty when it exports none or the export
// table is damaged.
std::vector<std::string> ReadPeExportNames(ByteSource& source, uint64_t fileSize, const PeImage& image);

// The names of the libraries the image imports, in table order; empty when it imports
// none or the import table is damaged.
std::vector<std::string> ReadPeImportNames(ByteSource& source, uint64_t fileSize, const PeImage& image);

}  // namespace ixo
