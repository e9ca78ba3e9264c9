// The PE reader over hostile bytes (the patcher's own file, the engine library): every
// read stays inside the file, an image it accepts has its headers, sections and
// certificate table inside the file, names come back without NULs and bounded, and the
// archive's end found through the certificate table lies inside the file.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "archive_end.h"
#include "fuzz_support.h"
#include "pe_image.h"

namespace {

class GuardedSource : public ixo::ByteSource {
 public:
  GuardedSource(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool ReadAt(uint64_t offset, void* dst, size_t n) override {
    IXO_FUZZ_CHECK(offset <= size_ && n <= size_ - offset, "a read leaves the file");
    std::memcpy(dst, data_ + offset, n);
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

void CheckNames(const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    IXO_FUZZ_CHECK(name.size() <= 512, "a name longer than 512 bytes");
    IXO_FUZZ_CHECK(name.find('\0') == std::string::npos, "a NUL inside a name");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  GuardedSource source(data, size);
  const uint64_t end = ixo::FindArchiveEnd(source, size);
  IXO_FUZZ_CHECK(end <= size, "the archive ends behind the file");

  const std::optional<ixo::PeImage> image = ixo::ReadPeImage(source, size);
  if (!image) {
    IXO_FUZZ_CHECK(end == size, "without a PE image the archive must end with the file");
    return 0;
  }
  IXO_FUZZ_CHECK(image->imageEnd <= size, "the image ends behind the file");
  for (const ixo::PeSection& s : image->sections) {
    IXO_FUZZ_CHECK(s.rawSize == 0 || uint64_t{s.rawOffset} + s.rawSize <= size, "a section lies outside the file");
  }
  IXO_FUZZ_CHECK(image->certificateOffset == 0 || uint64_t{image->certificateOffset} + image->certificateSize <= size,
                 "the certificate table lies outside the file");
  if (end != size) {
    IXO_FUZZ_CHECK(uint64_t{image->certificateOffset} + image->certificateSize == size,
                   "the archive end moved without a certificate table that ends the file");
    IXO_FUZZ_CHECK(end <= image->certificateOffset && image->certificateOffset - end < ixo::kCertificateTableAlignment,
                   "the archive end lies too far in front of the certificate table");
  }
  CheckNames(ixo::ReadPeExportNames(source, size, *image));
  CheckNames(ixo::ReadPeImportNames(source, size, *image));
  return 0;
}
