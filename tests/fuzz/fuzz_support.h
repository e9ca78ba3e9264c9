// Helpers shared by the fuzz targets and the seed writer.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine_test_support.h"
#include "format/patch_format.h"

// A broken property: print what broke and abort, which libFuzzer reports as a crash and
// keeps the input as an artifact.
#define IXO_FUZZ_CHECK(condition, what)                                                               \
  do {                                                                                                \
    if (!(condition)) {                                                                               \
      std::fprintf(stderr, "property broken at %s:%d: %s (%s)\n", __FILE__, __LINE__, what, #condition); \
      std::abort();                                                                                   \
    }                                                                                                 \
  } while (0)

namespace ixo::fuzz {

using engine::testing::TreeSpec;

// The client folder that apply_all_or_nothing patches: every kind of file a patch can
// meet (plain, read-only, empty, nested, an empty folder) and the "cache" folder that
// holds the patch file, as the patcher lays it out.
inline TreeSpec FixedClient() {
  return {{"ixo.exe", std::string(600, 'x') + "build 1022" + std::string(400, 'y')},
          {"tolm.dll", "marker"},
          {"boot.ini", "[client]\r\nbuild=1022\r\n"},
          {"data/level1.dat", "level one, first edition"},
          {"data/old.txt", "to be removed"},
          {"docs/readme.txt", "[ro]read me"},
          {"empty.cfg", ""},
          {"gone/", ""},
          {"cache/", ""}};
}

// Where the fixed client lives in the memory file system, and what lies around it.
inline constexpr const char* kClientRoot = "/c";
inline constexpr const char* kPatchPath = "/c/cache/IXO1022-1031.rtp";
inline constexpr const char* kStagingFolder = "/c/cache";

// A new build of the fixed client, for the seeds: every kind of record.
inline TreeSpec FixedClientNext() {
  return {{"ixo.exe", std::string(600, 'x') + "build 1031, better" + std::string(400, 'y')},
          {"tolm.dll", "marker"},
          {"boot.ini", "[client]\r\nbuild=1031\r\n"},
          {"data/levels/level1.dat", "level one, first edition"},
          {"data/new.txt", "added"},
          {"docs/readme.txt", "read me, revised"},
          {"empty.cfg", "[ro]now with content"},
          {"fresh/", ""},
          {"cache/", ""}};
}

// The fixed client with an executable, and its next build, in which the executable's code
// moved: a patch between them carries the executable stage's transform.
inline TreeSpec FixedClientWithExecutable() {
  TreeSpec tree = FixedClient();
  tree["bin/engine.dll"] = engine::testing::MovedExecutable(engine::ImageKind::kPe32).first;
  return tree;
}
inline TreeSpec FixedClientWithExecutableNext() {
  TreeSpec tree = FixedClientNext();
  tree["bin/engine.dll"] = engine::testing::MovedExecutable(engine::ImageKind::kPe32).second;
  return tree;
}

// The patch with its SHA-256 appended: what a patch file holds whose body is `body`.
inline std::string Sealed(const std::string& body) {
  const engine::Digest d = engine::Sha256Of(body.data(), body.size());
  return body + std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

}  // namespace ixo::fuzz
