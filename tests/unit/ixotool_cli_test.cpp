// ixotool as a build engineer meets it: bad inputs refused with their own exit code and a
// message naming the problem, outputs that never replace what they must not, and the
// main path from two builds to a patcher that inspect finds whole.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "synthetic_pe.h"

namespace {

namespace fs = std::filesystem;

// The outcome of one Run: `code` is the shell's exit status, or -1 when the shell did not exit
// normally. `out` and `err` are what it wrote to out.txt and err.txt.
struct Result {
  int code = -1;
  std::string out;
  std::string err;
};

// Reads the whole file as bytes, so the \r\n pairs and binary patchers come back unchanged.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Creates the parent folders first, so a case can write into data/ or out/ before they exist. An
// existing file is truncated and overwritten.
void WriteAll(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

void WriteAll(const fs::path& path, const std::vector<unsigned char>& bytes) {
  WriteAll(path, std::string(bytes.begin(), bytes.end()));
}

// Each test gets its own folder in the temp directory, named by process id and test name, so runs
// side by side do not share files.
class IxotoolCli : public testing::Test {
 public:
  // Gives every test a GUI patcher, an engine exporting RTPatchApply32@12, and builds 1022 and
  // 1031. Together these make the default make-patcher run succeed.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ixotool-cli-" + std::to_string(::getpid()) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left by an earlier run with the same process id and test name.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    WriteAll(dir_ / "ixopatch.exe", ixo::test::GuiProgram());
    WriteAll(dir_ / "patchw32.dll", ixo::test::LibraryExporting("RTPatchApply32@12"));
    // Builds 1022 and 1031 are where the names IXO1022-1031.rtp and ixopatch1031.exe checked below
    // come from.
    MakeBuild("old", "build=1022\r\n", "first");
    MakeBuild("new", "build=1031\r\n", "second");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A small client build: boot.ini with `bootIni`, tolm.dll, and a few files.
  void MakeBuild(const std::string& name, const std::string& bootIni, const std::string& content) {
    const fs::path root = dir_ / name;
    // Removing the old build first lets a case call MakeBuild again and get exactly the new
    // contents, with no files left from SetUp.
    fs::remove_all(root);
    WriteAll(root / "boot.ini", "[client]\r\nname=IXO\r\n" + bootIni);
    WriteAll(root / "tolm.dll", std::string("marker"));
    // Files f0.dat to f3.dat hold `content` plus their index, so "first" and "second" differ in
    // every file and the patch has real changes.
    for (int i = 0; i < 4; ++i) WriteAll(root / "data" / ("f" + std::to_string(i) + ".dat"), content + std::to_string(i));
  }

  // Runs ixotool with `args` (a shell text) in the test's folder.
  Result Run(const std::string& args) {
    // The arguments are shell text pasted in unquoted, so a test may chain commands with `&`, `;`
    // or `wait`; the subshell makes one redirect catch the output of every one of them.
    // IXOTOOL_PATH is pasted in as a string literal, and the single quotes around the folder hold
    // only while its path has no quote of its own.
    const std::string command = "cd '" + dir_.string() + "' && ('" IXOTOOL_PATH "' " + args + ") >out.txt 2>err.txt";
    const int status = std::system(command.c_str());
    Result r;
    // WIFEXITED is false when the shell was killed by a signal; only then does the code stay -1.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadAll(dir_ / "out.txt");
    r.err = ReadAll(dir_ / "err.txt");
    return r;
  }

  // The default run turns old into new, writing into out; `extra` adds flags such as --json,
  // --force or -q.
  std::string MakePatcherArgs(const std::string& extra = "") {
    return "make-patcher old new --patcher ixopatch.exe --engine patchw32.dll -o out " + extra;
  }

  fs::path dir_;
};

// The expected exit codes are: 2 for command-line mistakes, 65 for bad builds or programs, 66 for
// an unreadable input, 67 for an existing output, and 73 for a write that fails.
TEST_F(IxotoolCli, BadInputsEachGetTheirCodeAndAMessageNamingTheProblem) {
  struct Case {
    const char* why;
    void (*prepare)(IxotoolCli*);
    std::string args;
    int code;
    std::string inErr;
  };
  // Used by cases whose arguments alone are wrong.
  auto none = [](IxotoolCli*) {};
  const Case cases[] = {
      {"an unknown command, with a suggestion", none, "inspec x", 2, "unknown command 'inspec'; did you mean 'inspect'?"},
      {"a required option missing", none, "make-patcher old new --patcher ixopatch.exe", 2, "--engine is required"},
      {"another key ending in build= before the build",
       [](IxotoolCli* t) { t->MakeBuild("new", "rebuild=7\r\nbuild=1031\r\n", "second"); }, "", 65,
       "a client reads build 7"},
      {"the build in another section",
       [](IxotoolCli* t) { t->MakeBuild("new", "[server]\r\nbuild=1031\r\n", "second"); }, "", 65,
       "section [server]"},
      {"a negative build", [](IxotoolCli* t) { t->MakeBuild("new", "build=-1031\r\n", "second"); }, "", 65,
       "decimal digits only"},
      {"a downgrade", [](IxotoolCli* t) { t->MakeBuild("new", "build=1000\r\n", "second"); }, "", 65,
       "--allow-downgrade"},
      {"a nearly emptied new build",
       [](IxotoolCli* t) {
         // Removes all four data files from the new build and adds eight 1000-byte files to the
         // old one. The new build is then far smaller than the old one, which trips the shrink
         // guard.
         for (int i = 0; i < 4; ++i) fs::remove(t->dir_ / "new" / "data" / ("f" + std::to_string(i) + ".dat"));
         for (int i = 0; i < 8; ++i) WriteAll(t->dir_ / "old" / "data" / ("g" + std::to_string(i)), std::string(1000, 'm'));
       },
       "", 65, "--allow-shrink"},
      {"a text file as the patcher", [](IxotoolCli* t) { WriteAll(t->dir_ / "ixopatch.exe", std::string("hello")); },
       "", 65, "is not a Windows program"},
      {"a DLL as the patcher",
       [](IxotoolCli* t) { WriteAll(t->dir_ / "ixopatch.exe", ixo::test::GuiProgram(2, 0x2102)); }, "", 65,
       "is a library (DLL)"},
      {"a console program as the patcher",
       [](IxotoolCli* t) { WriteAll(t->dir_ / "ixopatch.exe", ixo::test::GuiProgram(3)); }, "", 65,
       "is not a GUI program"},
      {"an engine without the entry point",
       [](IxotoolCli* t) { WriteAll(t->dir_ / "patchw32.dll", ixo::test::LibraryExporting("SomethingElse")); }, "",
       65, "no engine library exporting RTPatchApply32@12"},
      {"an output that exists", [](IxotoolCli* t) { WriteAll(t->dir_ / "out" / "ixopatch1031.exe", std::string("x")); },
       "", 67, "exists already (give --force"},
      {"an output inside a build folder", none,
       "make-patcher old new --patcher ixopatch.exe --engine patchw32.dll -o new/release", 65,
       "lies inside the build folder"},
      {"entry names that differ only in case", none, "pack ixopatch.exe -e a.ixo=old/boot.ini -e A.IXO=new/boot.ini -o p.exe",
       65, "differ only in case"},
      {"an input that cannot be read", none, "inspect missing.exe", 66, "cannot open 'missing.exe'"},
      {"a full disk is named as one, not as a lack of memory", none, "diff old new -o /dev/full", 73,
       "No space left on device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    // SetUp runs again for each case because `prepare` changes the builds or programs. It first
    // removes the whole folder, so no case sees another's changes.
    SetUp();
    c.prepare(this);
    // An empty `args` means the default make-patcher run.
    const Result r = Run(c.args.empty() ? MakePatcherArgs() : c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE(r.err.find(c.inErr), std::string::npos) << r.err;
    // Whatever the failure, no patch may appear in out.
    EXPECT_FALSE(fs::exists(dir_ / "out" / "IXO1022-1031.rtp")) << "an output was written";
    // Covers the case that names new/release as output: refusing it must not create it either.
    EXPECT_FALSE(fs::exists(dir_ / "new" / "release"));
  }
}

TEST_F(IxotoolCli, MakePatcherWritesOnlyThePatchAndThePatcherAndInspectFindsItWhole) {
  const Result made = Run(MakePatcherArgs("--json"));
  ASSERT_EQ(made.code, 0) << made.err;
  EXPECT_NE(made.out.find("\"from\":1022,\"to\":1031"), std::string::npos) << made.out;
  std::vector<std::string> names;
  // directory_iterator gives no fixed order, so the names are sorted before comparing.
  for (const auto& e : fs::directory_iterator(dir_ / "out")) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"IXO1022-1031.rtp", "ixopatch1031.exe"}))
      << "a release folder holds several patchers: no loose version record, no temporary file";

  const Result inspected = Run("inspect out/ixopatch1031.exe");
  EXPECT_EQ(inspected.code, 0) << inspected.out;
  EXPECT_NE(inspected.out.find("the patcher is whole"), std::string::npos);
  EXPECT_NE(inspected.out.find("version record: from 1022 to 1031"), std::string::npos) << inspected.out;

  // The same patcher again: refused without --force, replaced with it.
  EXPECT_EQ(Run(MakePatcherArgs()).code, 67);
  // With --force the same run replaces both outputs and exits 0.
  EXPECT_EQ(Run(MakePatcherArgs("--force -q")).code, 0);
}

// Used to pass as whole: two bytes flipped in an entry, or a damaged record.
TEST_F(IxotoolCli, InspectFindsEveryDamagedPart) {
  ASSERT_EQ(Run(MakePatcherArgs()).code, 0);
  const std::string good = ReadAll(dir_ / "out" / "ixopatch1031.exe");
  // Finds the engine by its export name and the version record by its first two lines. The damage
  // in each case is placed relative to these spots.
  const size_t engineAt = good.find(std::string("RTPatchApply32@12"));
  const size_t recordAt = good.find("1022\r\n1031\r\n");
  ASSERT_NE(engineAt, std::string::npos);
  ASSERT_NE(recordAt, std::string::npos);
  const struct {
    size_t offset;
    char value;
    const char* inOut;
  } cases[] = {
      {engineAt - 0x40, 'Z', "entry patchw32.dll: its SHA-256 differs"},
      {recordAt + 2, '9', "entry versionInfoFile.txt: its SHA-256 differs"},
      {recordAt + 2, '9', "the manifest says otherwise"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inOut);
    std::string bad = good;
    bad[c.offset] = c.value;
    // Each case changes two bytes: it sets one and flips the low bit of the next. At recordAt + 2,
    // "1022" becomes "1093", since '9' is written and '2' ^ 1 is '3'.
    bad[c.offset + 1] = static_cast<char>(bad[c.offset + 1] ^ 1);
    WriteAll(dir_ / "bad.exe", bad);
    const Result r = Run("inspect bad.exe");
    // Exit code 1 means inspect ran but found the patcher damaged.
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.out.find(c.inOut), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("the patcher is NOT whole"), std::string::npos);
  }
}

// An output that is a device or a pipe is written, never renamed over (as root, "-o
// /dev/null" used to replace the system's /dev/null with a regular file); "-" is stdout.
TEST_F(IxotoolCli, StreamOutputsAreWrittenNotReplaced) {
  // Opening a FIFO waits until both ends are open. So below, diff runs in the background while cat
  // reads the pipe; timeout limits how long cat can hang.
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
  const Result viaPipe = Run("diff old new -o pipe -q & timeout 120 cat pipe > from-pipe.rtp; wait");
  EXPECT_EQ(viaPipe.code, 0) << viaPipe.err;
  struct stat st {};
  // The pipe must still be a FIFO after diff has written to it.
  ASSERT_EQ(::stat((dir_ / "pipe").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the pipe was replaced";
  EXPECT_EQ(ReadAll(dir_ / "from-pipe.rtp").substr(0, 8), "IXOPATCH");

  const Result viaStdout = Run("diff old new -o - -q");
  EXPECT_EQ(viaStdout.code, 0) << viaStdout.err;
  EXPECT_EQ(viaStdout.out.substr(0, 8), "IXOPATCH");
  // The patch sent to stdout must match, byte for byte, the one read from the pipe.
  EXPECT_EQ(viaStdout.out, ReadAll(dir_ / "from-pipe.rtp"));
}

// Several old builds: one patch, the patcher named as before, the others on the version
// record's third line; inspect checks that line against the patch, describe lists the
// builds and the ways, check tells which way a folder takes or that a repair restores it.
TEST_F(IxotoolCli, SeveralOldBuildsMakeOnePatcherThatServesEach) {
  // A third build, 1019, becomes the patch's start. 1022 is the second old build.
  MakeBuild("older", "build=1019\r\n", "zeroth");
  const Result made = Run("make-patcher older old new --patcher ixopatch.exe --engine patchw32.dll -o out --repair");
  ASSERT_EQ(made.code, 0) << made.err;
  ASSERT_TRUE(fs::exists(dir_ / "out" / "IXO1019-1031.rtp"));
  const std::string patcher = ReadAll(dir_ / "out" / "ixopatch1031.exe");
  // The three lines are: from 1019, to 1031, and the other old build, 1022.
  EXPECT_NE(patcher.find("1019\r\n1031\r\n1022\r\n"), std::string::npos) << "the version record's three lines";

  const Result inspected = Run("inspect out/ixopatch1031.exe");
  EXPECT_EQ(inspected.code, 0) << inspected.out;
  EXPECT_NE(inspected.out.find("version record: from 1019 (also 1022) to 1031"), std::string::npos) << inspected.out;
  EXPECT_NE(inspected.out.find("ok   patch builds: the patch makes 1031 from 1019, 1022"), std::string::npos)
      << inspected.out;
  // A third line that names another build than the patch serves.
  std::string other = patcher;
  // 18 is the length of the three lines, each four digits plus \r\n. Only the third build number
  // changes, to 1023.
  other.replace(other.find("1019\r\n1031\r\n1022\r\n"), 18, "1019\r\n1031\r\n1023\r\n");
  WriteAll(dir_ / "other.exe", other);
  EXPECT_NE(Run("inspect other.exe").out.find("BAD  patch builds"), std::string::npos);

  const Result described = Run("describe out/IXO1019-1031.rtp");
  EXPECT_NE(described.out.find("format 7, builds 1019, 1022 -> 1031"), std::string::npos) << described.out;
  EXPECT_NE(described.out.find("[way 1 of 3]"), std::string::npos) << described.out;

  // Each old build is copied into client and one data file damaged. check must name the repair and
  // a way, apply must repair it, and a second check must report already patched.
  for (const char* folder : {"older", "old"}) {
    fs::copy(dir_ / folder, dir_ / "client", fs::copy_options::recursive);
    WriteAll(dir_ / "client" / "data" / "f1.dat", std::string("damaged"));
    const Result checked = Run("check out/IXO1019-1031.rtp client");
    EXPECT_EQ(checked.code, 0) << checked.err;
    EXPECT_NE(checked.out.find("repair           data\\f1.dat"), std::string::npos) << checked.out;
    EXPECT_NE(checked.out.find("(way "), std::string::npos) << checked.out;
    const Result applied = Run("apply out/IXO1019-1031.rtp client");
    EXPECT_EQ(applied.code, 0) << applied.err;
    EXPECT_NE(applied.out.find("repaired: data\\f1.dat"), std::string::npos) << applied.out;
    EXPECT_NE(Run("check out/IXO1019-1031.rtp client").out.find("already patched"), std::string::npos) << folder;
    // client is removed so the next copy starts empty.
    fs::remove_all(dir_ / "client");
  }
  // Naming the same old folder twice gives two old builds with one number, which is refused with
  // code 65.
  const Result twice = Run("make-patcher old old new --patcher ixopatch.exe --engine patchw32.dll -o out2");
  EXPECT_EQ(twice.code, 65);
  EXPECT_NE(twice.err.find("two old folders are build 1022"), std::string::npos) << twice.err;
}

TEST_F(IxotoolCli, VersionAndJsonOutputs) {
  const Result v = Run("--version");
  EXPECT_EQ(v.code, 0);
  EXPECT_NE(v.out.find("patch format"), std::string::npos) << v.out;
  ASSERT_EQ(Run(MakePatcherArgs("-q")).code, 0);
  // Each --json command must print a single object: the first byte is '{' and the output ends with
  // "}\n".
  for (const char* args : {"inspect --json out/ixopatch1031.exe", "list --json out/ixopatch1031.exe",
                           "describe --json out/IXO1022-1031.rtp", "check --json out/IXO1022-1031.rtp old"}) {
    SCOPED_TRACE(args);
    const Result r = Run(args);
    EXPECT_EQ(r.code, 0) << r.err;
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.front(), '{');
    EXPECT_EQ(r.out.substr(r.out.size() - 2), "}\n");
  }
  // A patched folder is told apart from one the patch still applies to.
  EXPECT_NE(Run("check out/IXO1022-1031.rtp new").out.find("already patched"), std::string::npos);
  // The unpatched old build must be reported as one the patch applies to.
  EXPECT_NE(Run("check out/IXO1022-1031.rtp old").out.find("the patch applies"), std::string::npos);
}

}  // namespace
