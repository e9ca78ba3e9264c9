// The builder's and the tools' own file access (native_file.h): positions past 4 GiB both
// ways, without writing gigabytes (the gap stays a hole in the file).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "native_file.h"

namespace ixo::engine {
namespace {

TEST(NativeFile, WritesReadsAndSizesPastFourGiB) {
  const std::string path =
      (std::filesystem::temp_directory_path() / ("ixo-native-file-" + std::to_string(CurrentProcessId()))).string();
  constexpr uint64_t kAt = (4ull << 30) + 12345;  // truncated to 32 bits, 12345
  const char marker[] = "past four GiB";

  std::FILE* out = OpenFile(path, "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(SeekFile(out, kAt));
  ASSERT_EQ(std::fwrite(marker, 1, sizeof marker, out), sizeof marker);
  ASSERT_EQ(std::fclose(out), 0);

  std::FILE* in = OpenFile(path, "rb");
  ASSERT_NE(in, nullptr);
  uint64_t size = 0;
  EXPECT_TRUE(SeekFileEnd(in, &size));
  EXPECT_EQ(size, kAt + sizeof marker);
  char back[sizeof marker] = {};
  EXPECT_TRUE(SeekFile(in, kAt));
  EXPECT_EQ(std::fread(back, 1, sizeof back, in), sizeof back);
  EXPECT_STREQ(back, marker);
  // Position 12345 holds nothing but the hole's zeros.
  EXPECT_TRUE(SeekFile(in, kAt & 0xFFFFFFFFu));
  EXPECT_EQ(std::fgetc(in), 0);
  std::fclose(in);
  EXPECT_TRUE(RemoveFile(path));
}

TEST(NativeFile, CreatesFoldersWithTheirParentsAndSizesFiles) {
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("ixo-native-folders-" + std::to_string(CurrentProcessId()));
  const std::string deep = (root / "a" / "b" / "c").string();
  EXPECT_TRUE(CreateFolders(deep));
  EXPECT_EQ(KindOfPath(deep), PathKind::kFolder);
  EXPECT_TRUE(CreateFolders(deep));  // there already

  const std::string file = (root / "a" / "f").string();
  std::FILE* out = OpenFile(file, "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(std::fwrite("12345", 1, 5, out), 5u);
  ASSERT_EQ(std::fclose(out), 0);
  uint64_t size = 0;
  EXPECT_TRUE(SizeOfFile(file, &size));
  EXPECT_EQ(size, 5u);
  EXPECT_FALSE(SizeOfFile((root / "missing").string(), &size));
  // A file where a folder should be is no folder.
  EXPECT_FALSE(CreateFolders(file));
  EXPECT_FALSE(CreateFolders((root / "a" / "f" / "g").string()));
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace ixo::engine
