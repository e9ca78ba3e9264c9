/*
 * Runs WriteSampleBuilds into a temporary folder of this process and compares the trees it writes.
 * Each tree is read into a map from relative path to content, so a whole build compares with one
 * equality. The tests check that two runs with the same options give identical bytes, that a rerun
 * over earlier output succeeds, and that builds 1022, 1031 and 1040 differ by moved, removed,
 * added and changed files and a read-only file.
 */
#include "sample_builds.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace fs = std::filesystem;

namespace ixo::tools {
namespace {

std::map<std::string, std::string> ReadTree(const fs::path& root) {
  std::map<std::string, std::string> tree;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // generic_string uses forward slashes on every platform, so keys match the literal paths the
    // tests look up.
    const std::string rel = fs::relative(e.path(), root).generic_string();
    if (e.is_directory()) {
      // Folders are keyed with a trailing slash and empty content, which keeps "cache/" apart from
      // any file of that name and lets empty folders be checked.
      tree[rel + "/"] = "";
    } else {
      std::ifstream in(e.path(), std::ios::binary);
      tree[rel] = std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
  }
  return tree;
}

class SampleBuildsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent test processes from sharing one root.
    root_ = fs::temp_directory_path() / ("ixo-samples-" + std::to_string(::getpid()));
    fs::create_directories(root_);
    std::ofstream(root_ / "client.exe", std::ios::binary) << "MZ stand-in";
  }
  // The builds contain read-only files, so owner write permission is added back to every entry
  // before remove_all; the error_code overloads keep cleanup from throwing.
  void TearDown() override {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(root_, ec)) {
      fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add, ec);
    }
    fs::remove_all(root_, ec);
  }
  std::string Write(const std::string& name) {
    const SampleOptions opt{(root_ / "client.exe").string(), (root_ / name).string(), 1};
    return WriteSampleBuilds(opt);
  }
  fs::path root_;
};

TEST_F(SampleBuildsTest, SameArgumentsGiveTheSameBytes) {
  ASSERT_EQ(Write("a"), "");
  ASSERT_EQ(Write("b"), "");
  // Each build is written to a subfolder named by its number, one for each entry of kSampleBuilds.
  for (int build : kSampleBuilds) {
    const auto a = ReadTree(root_ / "a" / std::to_string(build));
    EXPECT_EQ(a, ReadTree(root_ / "b" / std::to_string(build))) << build;
  }
  // Writing again over an earlier run (read-only files included) works.
  ASSERT_EQ(Write("a"), "");
}

TEST_F(SampleBuildsTest, BuildsDifferAsGameBuildsDo) {
  ASSERT_EQ(Write("s"), "");
  const auto b1022 = ReadTree(root_ / "s" / "1022");
  const auto b1031 = ReadTree(root_ / "s" / "1031");
  const auto b1040 = ReadTree(root_ / "s" / "1040");
  for (const auto* tree : {&b1022, &b1031, &b1040}) {
    for (const char* must : {"ixo.exe", "tolm.dll", "boot.ini", "script/compiled.code", "cache/", "licence.txt"}) {
      EXPECT_TRUE(tree->count(must)) << must;
    }
  }
  EXPECT_NE(b1022.at("boot.ini").find("build=1022\r\n"), std::string::npos);
  EXPECT_NE(b1040.at("boot.ini").find("build=1040\r\n"), std::string::npos);
  // map03 moves unchanged into a new folder under a new name; map02 goes; map06 comes.
  EXPECT_EQ(b1022.at("data/maps/map03.dat"), b1031.at("data/maps/legacy/map03_old.dat"));
  EXPECT_FALSE(b1031.count("data/maps/map02.dat"));
  EXPECT_TRUE(b1031.count("data/maps/map06.dat"));
  EXPECT_TRUE(b1031.count("mods/"));
  EXPECT_FALSE(b1040.count("mods/"));
  EXPECT_NE(b1022.at("data/packs/world.pak"), b1031.at("data/packs/world.pak"));
  EXPECT_NE(b1031.at("data/packs/world.pak"), b1040.at("data/packs/world.pak"));
  // A result of none means the owner has no write permission on the file.
  const fs::perms perms = fs::status(root_ / "s" / "1031" / "licence.txt").permissions();
  EXPECT_EQ(perms & fs::perms::owner_write, fs::perms::none) << "licence.txt is read-only";
}

}  // namespace
}  // namespace ixo::tools
