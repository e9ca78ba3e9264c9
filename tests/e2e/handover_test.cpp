// The end of a successful run: the hand-over to the next patcher in the client's "cache"
// folder, the start of the client, and the "/sleep" wait before the patch.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client_run_support.h"

namespace {

using e2e::Process;
using e2e::TempDir;
using namespace e2e::client;

// A client of the patch's build in dir\client; its cache folder holds recording
// stand-ins for the next patchers named, and the folder a stand-in client ixo.exe. The
// patcher itself runs from dir\elsewhere, so that an inherited current folder shows.
class Chain {
 public:
  explicit Chain(const std::vector<std::string>& nextPatchers) {
    e2e::MakeClient(client, kFromBuild);
    e2e::MakeDir(elsewhere);
    for (const std::string& name : nextPatchers) EXPECT_TRUE(PlaceRecorder(Next(name)));
    EXPECT_TRUE(PlaceRecorder(Ixo()));
  }
  std::string Next(const std::string& name) const { return client + "\\cache\\ixopatch" + name + ".exe"; }
  std::string Ixo() const { return client + "\\ixo.exe"; }
  // Runs the patcher with "/path" naming the client (with a trailing backslash, which
  // the run drops) and `options`; expects it to end without any box. The patcher's job
  // (which a started program joins) stays open until the chain goes.
  void Run(const std::string& options) {
    patcher = std::make_unique<Process>(MakeOkPatcher(dir), "ixopatch.exe /path=\"" + client + "\\\" " + options,
                                        elsewhere);
    ASSERT_TRUE(patcher->started());
    EXPECT_EQ(patcher->WaitExit(), 0u) << "the run did not end by itself (a box?)";
    std::optional<std::string> log = e2e::ReadFileText(client + "\\patch_log.log");
    ASSERT_TRUE(log) << "no log: the patch did not run";
    const std::vector<std::string> lines = e2e::SplitLines(*log);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "starting");
    EXPECT_EQ(lines[1], "Applying patch");
  }
  bool Started(const std::string& program) const {
    return e2e::FileExists(program.substr(0, program.size() - 4) + ".txt");
  }

  TempDir dir;
  const std::string client = dir / "client";
  const std::string elsewhere = dir / "elsewhere";
  std::unique_ptr<Process> patcher;
};

TEST(HandOver, NextPatcherGetsFolderRestOfChainAndStartClientByteForByte) {
  const std::string name45(45, 'n');
  struct Case {
    std::string options;
    std::string next;
    std::string expected;  // with F for the client folder
    const char* why;
  };
  const Case cases[] = {
      {"/patches=X+Y+Z /start_client", "X", "ixopatchX.exe /path=\"F\" /patches=Y+Z /start_client",
       "the chain goes on and carries the client start"},
      {"/patches=X+Y+Z", "X", "ixopatchX.exe /path=\"F\" /patches=Y+Z", "the chain goes on"},
      {"/patches=Z", "Z", "ixopatchZ.exe /path=\"F\" ", "the last patcher: no /patches, a trailing blank"},
      {"/start_client /patches=Z", "Z", "ixopatchZ.exe /path=\"F\"  /start_client",
       "the last patcher starts the client: two blanks"},
      {"/patches=" + name45, name45, "ixopatch" + name45 + ".exe /path=\"F\" ",
       "the longest name that fits cache\\ixopatch<name>.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Chain chain({c.next});
    chain.Run(c.options);
    std::optional<StartRecord> started = WaitForStartRecord(chain.Next(c.next));
    ASSERT_TRUE(started) << "the next patcher was not started";
    std::string expected = c.expected;
    expected.replace(expected.find('F'), 1, chain.client);
    EXPECT_EQ(started->commandLine, expected);
    EXPECT_EQ(Lower(started->currentDir), Lower(chain.elsewhere)) << "not the patcher's own current folder";
    Sleep(300);  // a wrongly started client would have recorded by now
    EXPECT_FALSE(chain.Started(chain.Ixo())) << "the client was started although the chain goes on";
  }
}

TEST(HandOver, StartClientAloneStartsIxoWithoutArguments) {
  Chain chain({"X"});
  chain.Run("/start_client");
  std::optional<StartRecord> started = WaitForStartRecord(chain.Ixo());
  ASSERT_TRUE(started) << "ixo.exe was not started";
  EXPECT_EQ(started->arguments, "");
  EXPECT_NE(Lower(started->commandLine).find("ixo.exe"), std::string::npos) << started->commandLine;
  EXPECT_EQ(Lower(started->currentDir), Lower(chain.elsewhere)) << "not the patcher's own current folder";
  EXPECT_FALSE(chain.Started(chain.Next("X")));
}

std::string PatcherNotStarted(const std::string& program, int error) {
  return "The patch has been applied, but the next patcher could not be started:\n" + program + "\n(error " +
         std::to_string(error) + ")\n\nRun that patcher again to finish updating IXO.";
}

// A hand-over that cannot start its program leaves the client at an in-between build: the
// player is told which program to run (it used to end with no word at all). A text that
// does not fit its buffer is never cut into another program's name, folder or chain: then
// nothing is started, and the client is not started in the chain's place.
TEST(HandOver, FailedHandOverNamesTheProgramInLogAndBox) {
  struct Case {
    std::string options;
    std::string standIn;   // a next patcher placed in the cache folder ("" for none)
    std::string expected;  // the program named, behind the cache folder
    int error;
    const char* why;
  };
  const Case cases[] = {
      {"/patches=Q", "", "ixopatchQ.exe", 2, "the next patcher is missing"},
      {"/patches=Q+R /start_client", "", "ixopatchQ.exe", 2, "the next patcher of a longer chain is missing"},
      {"/patches=" + std::string(46, 'n'), std::string(46, 'n'), "ixopatch" + std::string(46, 'n') + ".exe", 206,
       "a name of 46 characters does not fit cache\\ixopatch<name>.exe"},
      {"/patches=" + std::string(300, 'n') + " /start_client", "", "ixopatch" + std::string(300, 'n') + ".exe", 206,
       "a list too long for its buffer used to come back empty and start cache\\ixopatch.exe"},
      {"/patches=X+" + std::string(250, 'y') + " /start_client", "X", "ixopatchX.exe", 206,
       "the command line for the next patcher would pass 259 characters"},
      {"/patches=..\\..\\x", "", "ixopatch..\\..\\x.exe", 123, "a name that would leave the cache folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Chain chain(c.standIn.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.standIn});
    chain.patcher = std::make_unique<Process>(MakeOkPatcher(chain.dir), "ixopatch.exe /path=\"" + chain.client + "\" " +
                                                                            c.options);
    const std::string program = chain.client + "\\cache\\" + c.expected;
    AnswerBox(chain.patcher->pid(), "Error starting the next patcher", PatcherNotStarted(program, c.error), true);
    EXPECT_EQ(chain.patcher->WaitExit(), 0u);
    std::optional<std::string> log = e2e::ReadFileText(chain.client + "\\patch_log.log");
    ASSERT_TRUE(log);
    const std::vector<std::string> lines = e2e::SplitLines(*log);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "error starting " + program + " error=" + std::to_string(c.error));
    if (!c.standIn.empty()) {
      EXPECT_FALSE(chain.Started(chain.Next(c.standIn))) << "started from a cut text";
    }
    EXPECT_FALSE(chain.Started(chain.Ixo())) << "the client was started in place of the chain";
  }
}

// The same for a client that cannot be started at the end of the run.
TEST(HandOver, ClientThatCannotBeStartedIsNamedInLogAndBox) {
  Chain chain({});
  DeleteFileA(chain.Ixo().c_str());
  chain.patcher = std::make_unique<Process>(MakeOkPatcher(chain.dir),
                                            "ixopatch.exe /path=\"" + chain.client + "\" /start_client");
  AnswerBox(chain.patcher->pid(), "Error starting IXO",
            "The patch has been applied, but IXO could not be started:\n" + chain.Ixo() +
                "\n(error 2)\n\nStart IXO again to play.",
            true);
  EXPECT_EQ(chain.patcher->WaitExit(), 0u);
  std::optional<std::string> log = e2e::ReadFileText(chain.client + "\\patch_log.log");
  ASSERT_TRUE(log);
  EXPECT_EQ(e2e::SplitLines(*log).back(), "error starting " + chain.Ixo() + " error=2");
}

// "/sleep" counts wherever it stands, even inside the folder's name ("x/sleep" names the
// folder x\sleep); its log line stands between "starting" and "Applying patch".
TEST(SleepOption, InsideTheFolderNameWaitsBeforeThePatch) {
  TempDir dir;
  const std::string client = dir / "x\\sleep";
  e2e::MakeClient(client, kFromBuild);
  Process p(MakeOkPatcher(dir), "ixopatch.exe /path=\"" + dir.path() + "\\x/sleep\"");
  AnswerBox(p.pid(), "Patch applied", kSuccessText, false);
  EXPECT_EQ(p.WaitExit(), 0u);
  std::optional<std::string> log = e2e::ReadFileText(client + "\\patch_log.log");
  ASSERT_TRUE(log);
  const std::vector<std::string> lines = e2e::SplitLines(*log);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 3),
            (std::vector<std::string>{"starting", "wait a sec...", "Applying patch"}));
}

}  // namespace
