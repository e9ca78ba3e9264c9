// Sample client builds for demos, tests and benchmarks: a made-up IXO client in builds
// 1022, 1031 and 1040 that differ as real game builds do. Deterministic: the same
// arguments always give the same bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ixo::tools {

inline const std::vector<int> kSampleBuilds = {1022, 1031, 1040};

struct SampleOptions {
  std::string clientExe;  // the stand-in client program, carried as "ixo.exe"
  std::string outDir;     // receives one folder per build, named by its number
  uint32_t packMegabytes = 24;  // size of the largest data pack
};

// Writes every sample build. Returns an empty string on success, else what went wrong.
std::string WriteSampleBuilds(const SampleOptions& options);

}  // namespace ixo::tools
