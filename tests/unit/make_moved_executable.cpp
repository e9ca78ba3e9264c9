// Writes an executable of two builds whose code moved (synthetic_image.h), for fixtures made
// outside the unit tests (tests/e2e/fixtures/make_fixtures.sh):
//   ixo_make_moved_executable OLD NEW
// A patch between the two takes the executable stage; at over 256 KiB the engine unprojects
// it on a second thread.
#include <cstdio>
#include <fstream>
#include <random>

#include "synthetic_image.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ixo_make_moved_executable OLD NEW\n");
    return 2;
  }
  using ixo::engine::ImageKind;
  std::mt19937 rng(1031);
  const ixo::test::Program old = ixo::test::RandomProgram(rng, ImageKind::kPe32, 50000, 4000);
  const ixo::test::Bytes files[2] = {old.Assemble(ImageKind::kPe32),
                                     ixo::test::WithInsertion(old, 2500, 61).Assemble(ImageKind::kPe32)};
  for (int i = 0; i < 2; ++i) {
    std::ofstream out(argv[1 + i], std::ios::binary);
    out.write(reinterpret_cast<const char*>(files[i].data()), static_cast<std::streamsize>(files[i].size()));
    if (!out.flush()) {
      std::fprintf(stderr, "ixo_make_moved_executable: cannot write %s\n", argv[1 + i]);
      return 1;
    }
  }
  return 0;
}
