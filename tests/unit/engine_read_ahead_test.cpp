// The old file's read-ahead window: every read gives the file's bytes or the file's error,
// wherever it falls against the window, and short forward reads cost one read of the file
// per window.
#include <gtest/gtest.h>

#include <string>

#include "apply/read_ahead.h"
#include "engine_test_support.h"

namespace ixo::engine {
namespace {

class CountingFile : public testing::BytesFile {
 public:
  using BytesFile::BytesFile;
  FsError ReadAt(uint64_t offset, void* dst, size_t n) override {
    ++reads;
    return BytesFile::ReadAt(offset, dst, n);
  }
  int reads = 0;
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + i / 977);
  return s;
}

TEST(ReadAhead, EveryReadGivesTheFilesBytesOrItsError) {
  constexpr size_t W = ReadAheadInput::kWindow;
  const size_t size = 3 * W + 123;
  const std::string bytes = Pattern(size);
  struct Case {
    uint64_t offset;
    size_t n;
    bool ok;
  };
  const Case cases[] = {
      {0, 10, true},             // fills the window
      {5, 100, true},            // inside it
      {W - 4, 8, true},          // across its end: a new window
      {3, 3, true},              // backwards, out of the window
      {W / 2, W / 2, true},      // as large as half a window: read directly
      {size - 7, 7, true},       // the file's last bytes: a short window
      {size - 7, 8, false},      // one byte past the end
      {size, 0, true},           // nothing, at the end
      {size + 1, 1, false},      // beyond the end
      {UINT64_MAX - 2, 4, false} // an offset that would wrap
  };
  ReadAheadInput in(std::make_unique<testing::BytesFile>(bytes));
  for (const Case& c : cases) {
    std::string got(c.n, '\x55');
    const FsError e = in.ReadAt(c.offset, got.data(), c.n);
    EXPECT_EQ(e == FsError::kOk, c.ok) << c.offset << "+" << c.n;
    if (c.ok) {
      EXPECT_EQ(got, bytes.substr(static_cast<size_t>(c.offset), c.n)) << c.offset << "+" << c.n;
    }
  }
}

TEST(ReadAhead, ShortForwardReadsReadTheFileOncePerWindow) {
  constexpr size_t W = ReadAheadInput::kWindow;
  const std::string bytes = Pattern(4 * W);
  auto file = std::make_unique<CountingFile>(bytes);
  CountingFile* counted = file.get();
  ReadAheadInput in(std::move(file));
  char buf[100];
  for (uint64_t at = 0; at + sizeof buf <= bytes.size(); at += sizeof buf + 20) {
    ASSERT_EQ(in.ReadAt(at, buf, sizeof buf), FsError::kOk);
    EXPECT_EQ(std::string(buf, sizeof buf), bytes.substr(static_cast<size_t>(at), sizeof buf));
  }
  EXPECT_LE(counted->reads, 5);
}

}  // namespace
}  // namespace ixo::engine
