// Writes the seed corpora of the fuzz targets: ixo_fuzz_seeds <folder>, normally
// tests/fuzz/corpus (one subfolder per target). The seeds are small well-formed inputs
// and a few near misses; the output is the same on every run.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "archive_format.h"
#include "exe/address_map.h"
#include "synthetic_image.h"
#include "apply/coded_stream.h"
#include "format/delta_format.h"
#include "fuzz_support.h"
#include "version_record.h"

namespace fs = std::filesystem;
using namespace ixo::engine;
using ixo::fuzz::TreeSpec;

namespace {

fs::path gRoot;

void Write(const std::string& target, const std::string& name, const std::string& bytes) {
  fs::create_directories(gRoot / target);
  std::ofstream(gRoot / target / name, std::ios::binary) << bytes;
}

std::string Str(const std::vector<unsigned char>& v) { return std::string(v.begin(), v.end()); }

// A patch file cut into its header, decoded directory and payload area.
struct PatchParts {
  std::string header, directory, payload;
  PatchHeader parsed;
  std::vector<PatchRecord> records;
};

PatchParts Split(const std::string& patch) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(patch.data());
  const std::optional<PatchHeader> h = DecodeHeader(bytes, patch.size());
  if (!h) {
    std::fprintf(stderr, "make_seeds: the builder's patch has no header\n");
    std::exit(1);
  }
  PatchParts parts;
  parts.header = patch.substr(0, kHeaderSize);
  parts.parsed = *h;
  parts.directory.resize(h->directoryRawSize);
  ixo::engine::testing::BytesFile file(patch);
  CodedStream stream(file, kHeaderSize, h->directorySize, kMaxDirectoryDictionary);
  std::string why;
  std::optional<std::vector<PatchRecord>> records;
  std::optional<size_t> prelude;
  const auto* dir = reinterpret_cast<const unsigned char*>(parts.directory.data());
  if (stream.Init() != DecodeResult::kOk ||
      stream.Read(parts.directory.data(), parts.directory.size()) != DecodeResult::kOk || !stream.FullyConsumed() ||
      !(prelude = DecodeDirectoryPrelude(dir, parts.directory.size(), &parts.parsed)) ||
      !(records = DecodeDirectory(dir + *prelude, parts.directory.size() - *prelude, parts.parsed, &why))) {
    std::fprintf(stderr, "make_seeds: the builder's directory does not decode\n");
    std::exit(1);
  }
  parts.records = *records;
  parts.payload = patch.substr(kHeaderSize + h->directorySize, h->payloadSize);
  return parts;
}

void Put32(std::string* s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) (*s)[at + i] = static_cast<char>(v >> (8 * i));
}
void Put16(std::string* s, size_t at, uint16_t v) {
  (*s)[at] = static_cast<char>(v);
  (*s)[at + 1] = static_cast<char>(v >> 8);
}

// A small 32-bit PE image of 0x400 bytes: one section at RVA 0x1000 (file 0x200) holding an
// export table with one name and an import table naming KERNEL32.dll.
constexpr size_t kPeSecurityDirectory = 0x58 + 96 + 4 * 8;
std::string SmallPe() {
  std::string pe(0x400, '\0');
  pe[0] = 'M', pe[1] = 'Z';
  Put32(&pe, 0x3C, 0x40);
  pe.replace(0x40, 4, std::string("PE\0\0", 4));
  Put16(&pe, 0x44, 0x14C);      // i386
  Put16(&pe, 0x46, 1);          // one section
  Put16(&pe, 0x54, 0xE0);       // optional header size
  const size_t opt = 0x58;
  Put16(&pe, opt, 0x10B);       // PE32
  Put32(&pe, opt + 60, 0x200);  // size of headers
  Put32(&pe, opt + 92, 16);     // data directories
  Put32(&pe, opt + 96, 0x1000);       // export table
  Put32(&pe, opt + 100, 0x60);
  Put32(&pe, opt + 104, 0x1080);      // import table
  Put32(&pe, opt + 108, 0x28);
  const size_t section = opt + 0xE0;
  pe.replace(section, 5, ".text");
  Put32(&pe, section + 8, 0x200);     // virtual size
  Put32(&pe, section + 12, 0x1000);   // virtual address
  Put32(&pe, section + 16, 0x200);    // raw size
  Put32(&pe, section + 20, 0x200);    // raw offset
  Put32(&pe, 0x200 + 24, 1);          // one export name
  Put32(&pe, 0x200 + 32, 0x1040);     // its RVA table
  Put32(&pe, 0x240, 0x1050);
  pe.replace(0x250, 10, "ApplyPatch");
  Put32(&pe, 0x280, 0x10C0);          // import descriptor: lookup table
  Put32(&pe, 0x280 + 12, 0x10B0);     // name
  Put32(&pe, 0x280 + 16, 0x10C0);     // thunks
  pe.replace(0x2B0, 12, "KERNEL32.dll");
  return pe;
}

// SmallPe with an archive behind it, signed: zero fill to a multiple of 8, then a
// certificate table that the security directory points to.
std::string SignedPatcher(const std::vector<ixo::ArchiveBlob>& blobs) {
  const std::string pe = SmallPe();
  std::string file = Str(ixo::AssembleArchive(std::vector<unsigned char>(pe.begin(), pe.end()), blobs, 1));
  file.resize((file.size() + 7) / 8 * 8, '\0');
  const std::string table = std::string("\x18\0\0\0\0\x02\x02\0", 8) + std::string(16, '\x30');
  Put32(&file, kPeSecurityDirectory, static_cast<uint32_t>(file.size()));
  Put32(&file, kPeSecurityDirectory + 4, static_cast<uint32_t>(table.size()));
  return file + table;
}

void ArchiveSeeds() {
  const std::vector<ixo::ArchiveBlob> blobs = {{"versionInfoFile.txt", {'1', '0', '2', '2', '\r', '\n', '1', '0', '3', '1', '\r', '\n'}},
                                               {"patchw32.dll", std::vector<unsigned char>(40, 0xDD)},
                                               {"IXO1022-1031.rtp", std::vector<unsigned char>(30, 0xEE)}};
  const std::string packed = Str(ixo::AssembleArchive(std::vector<unsigned char>(8, 0x4D), blobs, 1));
  Write("archive_reader_in_bounds", "whole-file", std::string(1, '\0') + packed);
  Write("archive_reader_in_bounds", "empty-directory", std::string(1, '\0') + Str(ixo::AssembleArchive({1, 2, 3}, {}, 1)));
  Write("archive_reader_in_bounds", "duplicate-names",
        std::string(1, '\0') + Str(ixo::AssembleArchive({}, {{"dup", {1}}, {"DUP", {2, 2}}, {"dup", {}}}, 1)));
  Write("archive_reader_in_bounds", "signed", std::string(1, '\0') + SignedPatcher(blobs));
  Write("pe_image_in_bounds", "signed-patcher", SignedPatcher(blobs));
  Write("pe_image_in_bounds", "image", SmallPe());
  // As delivered: the directory at 64 KiB behind an image, given as the tail behind 64 KiB of zeros.
  const std::string delivered = Str(ixo::AssembleArchive(std::vector<unsigned char>(100, 0x90), blobs));
  Write("archive_reader_in_bounds", "tail-behind-image", std::string("\x01\x00\x00\x01", 4) + delivered.substr(0x10000));
  // Bytes after the trailer (as a signature would add), cut off again by mode 2.
  Write("archive_reader_in_bounds", "cut-behind-trailer", std::string(1, static_cast<char>(2 + 3 * 8)) +
                                                               std::string("\x00\x00\x00", 3) + packed + "SIGNATURE");
}

void TextSeeds() {
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"delivered", "1022\r\n1031\r\n"}, {"lf-only", "1022\n1031"}, {"signs", " +7\r\n-3"},
           {"overflow", "99999999999\n-99999999999\n"}}) {
    Write("version_record_in_bounds", name, text);
  }
  const std::string ini = "[client]\r\nname=IXO\r\nbuild=1022\r\nlang=en\r\n";
  std::string utf16 = "\xFF\xFE";
  for (char c : ini) utf16 += std::string{c, '\0'};
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"client", ini}, {"utf16", utf16}, {"overflow", "build=99999999999\r\n"},
           {"nul-before-key", std::string("x\0build=7\r\n", 11)}, {"late-key", std::string(1015, ' ') + "build=1\r\n"}}) {
    Write("boot_ini_in_bounds", name, text);
  }
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"chain", std::string("\x01") + "D:\\Apps\\Client" + '\0' + "/patches=X+Y+Z /start_client"},
           {"quoted-path", std::string("\x00", 1) + "D:/My Apps/IXO/" + '\0' +
                               "/path=\"D:\\My Apps\\IXO\" /patches=1031-1040 /sleep"},
           {"climbing-name", std::string("\x00", 1) + "C:" + '\0' + "/patches=\"..\\..\\x+y\""},
           {"last-of-chain", std::string("\x01") + "E:\\IXO" + '\0' + "/patches=Z"}}) {
    Write("next_patcher_in_cache", name, text);
  }
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"nested", "data\\levels\\level1.dat"}, {"climbs", "..\\x"}, {"drive", "C:\\x"},
           {"unc", "\\\\srv\\s\\x"}, {"device", "nul.txt"}, {"stream", "x:stream"}, {"trailing-dot", "x."},
           {"dots-and-blank", "a\\.. \\b"}, {"entry", "IXO1022-1031.rtp"}}) {
    Write("client_path_inside", name, text);
  }
}

void PatchSeeds() {
  // New files under apply's own names in the staging folder (the cache): the journal, and
  // the staged file of record 4 (see the records of next-build).
  TreeSpec journalName = ixo::fuzz::FixedClientNext();
  journalName["cache/ixopatch.journal"] = "a file of the new build";
  TreeSpec stagedName = ixo::fuzz::FixedClientNext();
  stagedName["cache/4.new"] = "a file of the new build";
  TreeSpec mostlyGone = {{"tolm.dll", "marker"}, {"cache/", ""}, {"ixo.exe/", ""}};
  // Another old build of the fixed client: a patch from it and the fixed client has
  // alternative groups, whose first members do not match the fixed client.
  TreeSpec otherOld = ixo::fuzz::FixedClient();
  otherOld["ixo.exe"] = std::string(600, 'x') + "build 1020" + std::string(400, 'y');
  otherOld["data/level1.dat"] = "level one, draft";
  otherOld.erase("data/old.txt");
  otherOld["data/new.txt"] = "added";
  using ixo::engine::testing::BuildMultiPatchBytes;
  const std::vector<TreeSpec> olds = {otherOld, ixo::fuzz::FixedClient()};
  const std::vector<std::pair<std::string, std::string>> targets = {
      {"next-build", ixo::engine::testing::BuildPatchBytes(ixo::fuzz::FixedClient(), ixo::fuzz::FixedClientNext())},
      {"mostly-removed", ixo::engine::testing::BuildPatchBytes(ixo::fuzz::FixedClient(), mostlyGone)},
      {"journal-name", ixo::engine::testing::BuildPatchBytes(ixo::fuzz::FixedClient(), journalName)},
      {"staged-name", ixo::engine::testing::BuildPatchBytes(ixo::fuzz::FixedClient(), stagedName)},
      {"multi-base", BuildMultiPatchBytes(olds, ixo::fuzz::FixedClientNext())},
      {"repair", BuildMultiPatchBytes(olds, ixo::fuzz::FixedClientNext(), 1 << 20)}};
  for (const auto& [name, patch] : targets) {
    const std::string body = patch.substr(0, patch.size() - kDigestSize);
    const PatchParts parts = Split(patch);
    Write("apply_all_or_nothing", name + "-raw", std::string(1, '\0') + body);
    const uint32_t count = parts.parsed.recordCount;
    const size_t n = parts.directory.size();
    const Digest& content = parts.parsed.contentDigest;
    Write("apply_all_or_nothing", name + "-parts",
          std::string{'\x01', static_cast<char>(count), static_cast<char>(parts.parsed.blockCount),
                      static_cast<char>(n & 0xFF), static_cast<char>(n >> 8)} +
              std::string(content.begin(), content.end()) + parts.directory + parts.payload);
    Write("patch_directory_round_trip", name, parts.header + parts.directory);
    // The payload as the data of its records (at most four, their sizes under 64 KiB):
    // all written, and all but the first skipped.
    std::string wants[2];
    int records = 0;
    for (const PatchRecord& r : parts.records) {
      if (!r.HasData() || records == 4) continue;
      for (int w = 0; w < 2; ++w) {
        const uint64_t size = r.newSize - 1;
        wants[w] += std::string{static_cast<char>(size & 0xFF), static_cast<char>(size >> 8),
                                static_cast<char>(w == 0 || records == 0 ? 1 : 0)};
      }
      ++records;
    }
    if (records > 0) {
      for (int w = 0; w < 2; ++w) {
        Write("payload_blocks_in_bounds", name + (w == 0 ? "-written" : "-skipped"),
              std::string{static_cast<char>(parts.parsed.blockCount), static_cast<char>(records - 1)} + wants[w] +
                  parts.payload);
      }
    }
  }
  const std::string fixture = ixo::engine::testing::BuildPatchBytes(ixo::engine::testing::FixtureOld(), ixo::engine::testing::FixtureNew());
  const PatchParts parts = Split(fixture);
  Write("patch_directory_round_trip", "every-kind", parts.header + parts.directory);
}

void RoundTripSeeds() {
  std::mt19937 rng(1022);
  for (int i = 0; i < 6; ++i) {
    std::string s(static_cast<size_t>(64 << (i % 4)), '\0');
    for (char& c : s) c = static_cast<char>(rng());
    Write("diff_apply_round_trip", "random-" + std::to_string(i), s);
  }
}

// Inputs of exe_projection_round_trip (its layout is at the top of the target).
std::string ExeInput(unsigned mode, const std::string& alignment, uint32_t seed, uint32_t oldSize,
                     const std::vector<unsigned char>& code, const std::vector<unsigned char>& rest) {
  std::string s(1, static_cast<char>(mode));
  s += {static_cast<char>(alignment.size() & 0xFF), static_cast<char>(alignment.size() >> 8)};
  s += alignment;
  for (int i = 0; i < 4; ++i) s += static_cast<char>(seed >> (8 * i));
  for (int i = 0; i < 3; ++i) s += static_cast<char>(oldSize >> (8 * i));
  s += {static_cast<char>(code.size() & 0xFF), static_cast<char>(code.size() >> 8)};
  return s + Str(code) + Str(rest);
}

void ExeSeeds() {
  using ixo::engine::ImageKind;
  const char* const names[] = {"pe32", "pe64", "elf32", "elf64"};
  std::mt19937 rng(1040);
  for (unsigned kind = 0; kind < 4; ++kind) {
    const ixo::test::Program program = ixo::test::RandomProgram(rng, static_cast<ImageKind>(kind), 150, 200);
    const std::vector<unsigned char> image = program.Assemble(static_cast<ImageKind>(kind));
    const uint32_t codeAt = ixo::test::CodeOffset(static_cast<ImageKind>(kind));
    const std::vector<unsigned char> code(image.begin() + codeAt, image.end() - 200), data(image.end() - 200, image.end());
    // Aligned with an edited copy of itself, then under a serialized alignment of a few ranges.
    Write("exe_projection_round_trip", std::string(names[kind]) + "-aligned", ExeInput(kind | 8, "", kind, 0, code, data));
    const auto map = ixo::engine::AddressMap::Make({{0, 900, 100}, {300, 0, 500}, {900, 600, 40}});
    Write("exe_projection_round_trip", std::string(names[kind]) + "-ranges",
          ExeInput(kind, ixo::engine::EncodeAlignment(*map, -3), 7 + kind, 2000, code, data));
    // The whole image as raw bytes, for the header parser to meet damaged.
    Write("exe_projection_round_trip", std::string(names[kind]) + "-raw", ExeInput(4 | 8, "", 1 + kind, 0, image, {}));
  }
  Write("exe_projection_round_trip", "not-an-image", ExeInput(5, "", 3, 100, std::vector<unsigned char>(64, 0xE8), {}));
}

}  // namespace

// A patch whose executable goes through the executable stage, for the client with an
// executable (mode bit 1 of apply_all_or_nothing).
void ExecutablePatchSeeds() {
  const std::string patch = ixo::engine::testing::BuildPatchBytes(ixo::fuzz::FixedClientWithExecutable(),
                                                                  ixo::fuzz::FixedClientWithExecutableNext());
  const PatchParts parts = Split(patch);
  bool transformed = false;
  for (const PatchRecord& r : parts.records) transformed = transformed || r.transform != TransformKind::kNone;
  if (!transformed) {
    std::fprintf(stderr, "make_seeds: the executable of the fixed client did not take the executable stage\n");
    std::exit(1);
  }
  Write("apply_all_or_nothing", "moved-exe-raw", std::string(1, '\2') + patch.substr(0, patch.size() - kDigestSize));
  const size_t n = parts.directory.size();
  const Digest& content = parts.parsed.contentDigest;
  Write("apply_all_or_nothing", "moved-exe-parts",
        std::string{'\3', static_cast<char>(parts.parsed.recordCount), static_cast<char>(parts.parsed.blockCount),
                    static_cast<char>(n & 0xFF), static_cast<char>(n >> 8)} +
            std::string(content.begin(), content.end()) + parts.directory + parts.payload);
  Write("patch_directory_round_trip", "moved-exe", parts.header + parts.directory);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: ixo_fuzz_seeds <corpus folder>\n");
    return 2;
  }
  gRoot = argv[1];
  ArchiveSeeds();
  TextSeeds();
  PatchSeeds();
  ExecutablePatchSeeds();
  RoundTripSeeds();
  ExeSeeds();
  return 0;
}
