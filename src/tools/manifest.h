// The manifest entry of an assembled patcher: what the tool put into the archive, with a
// SHA-256 of every other entry, so that `inspect` can tell a whole patcher from a damaged
// one. The patcher itself ignores it (its name holds neither "ixo" nor "IXO").
//
//   ixo-manifest 1
//   tool 0.2
//   format 3
//   from 1022
//   to 1031
//   entry <sha256, 64 hex digits> <size> <name>     one line per other entry, in archive order
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ixo::tools {

inline constexpr char kManifestEntry[] = "manifest.txt";

struct ManifestEntry {
  std::string name;
  uint64_t size = 0;
  std::string sha256;  // lower-case hex
};

struct Manifest {
  std::string tool;
  uint32_t format = 0;
  int32_t from = 0;
  int32_t to = 0;
  std::vector<ManifestEntry> entries;
};

std::string EncodeManifest(const Manifest& manifest);
// nullopt, with `why`, for anything but the exact layout above.
std::optional<Manifest> DecodeManifest(const std::string& text, std::string* why);

// The SHA-256 of a file's bytes as lower-case hex, read in pieces; nullopt when unreadable.
std::optional<std::string> FileSha256(const std::string& path);

// What makes `path` unfit as the bare patcher program: it must be a 32-bit Windows GUI
// program (PE32, i386, not a DLL) carrying no archive yet. Empty when it is fit.
std::string PatcherProgramProblem(const std::string& path);

// The tool's version, as `--version` prints it and the manifest records it.
const char* ToolVersion();

}  // namespace ixo::tools
