// Safe library loading: a library planted beside a downloaded patcher, or in the folder it
// is started from, under the name of a system library that the run loads by name, is never
// loaded; the engine is loaded by its full path, also for a relative client folder; and
// the extracted engine cannot be replaced between its extraction and its loading.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "client_run_support.h"
#include "debug_output_support.h"
#include "patch_run_support.h"
#include "pe_image.h"

namespace {

using e2e::Process;
using e2e::TempDir;
using namespace e2e::client;

// A system library that loads by name while the patcher runs, after its start-up (the
// visual styles, with the first window). Not planted: "msimg32.dll", which the styles
// library delay-loads once drawing starts. Wine resolves delay-loaded imports along the
// program's own folder whatever the restriction (on Windows they follow it), so under Wine
// that one is found beside the patcher.
const char* const kPlantedNames[] = {"uxtheme.dll"};

// Wine takes its own builtin copy of a system library, wherever it finds the file, unless
// told otherwise. While this lives, the programs named prefer a library file found along
// the search, as Windows always does, so that a planted file would be loaded. (Wine reads
// this per program from the registry; Windows ignores the key.)
class PreferLibraryFiles {
 public:
  explicit PreferLibraryFiles(std::vector<std::string> programs) : programs_(std::move(programs)) {
    for (const std::string& program : programs_) {
      HKEY key = nullptr;
      if (RegCreateKeyExA(HKEY_CURRENT_USER, Key(program).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                          nullptr) != ERROR_SUCCESS) {
        continue;
      }
      for (const char* name : kPlantedNames) {
        const std::string library = std::string(name).substr(0, std::string(name).find('.'));
        RegSetValueExA(key, library.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>("native,builtin"), 15);
      }
      RegCloseKey(key);
    }
  }
  ~PreferLibraryFiles() {
    for (const std::string& program : programs_) {
      RegDeleteKeyA(HKEY_CURRENT_USER, Key(program).c_str());
      RegDeleteKeyA(HKEY_CURRENT_USER, ("Software\\Wine\\AppDefaults\\" + program).c_str());
    }
  }
  PreferLibraryFiles(const PreferLibraryFiles&) = delete;
  PreferLibraryFiles& operator=(const PreferLibraryFiles&) = delete;

 private:
  static std::string Key(const std::string& program) {
    return "Software\\Wine\\AppDefaults\\" + program + "\\DllOverrides";
  }
  std::vector<std::string> programs_;
};

void Plant(const std::string& folder) {
  for (const char* name : kPlantedNames) {
    ASSERT_TRUE(CopyFileA(e2e::BinPath("decoy_library.dll").c_str(), (folder + "\\" + name).c_str(), FALSE));
  }
}

std::vector<std::string> LoadedPlants(const std::string& folder) {
  std::vector<std::string> loaded;
  for (const char* name : kPlantedNames) {
    const std::string record = folder + "\\" + name + ".loaded";
    if (e2e::FileExists(record)) loaded.push_back(name);
    DeleteFileA(record.c_str());
  }
  return loaded;
}

TEST(LibraryLoading, LibrariesPlantedBesideThePatcherOrInItsCurrentFolderAreNeverLoaded) {
  TempDir dir;
  e2e::MakeClient(dir / "client", kFromBuild);
  const std::string patcher = MakeOkPatcher(dir);
  const std::string startedFrom = dir / "downloads";
  e2e::MakeDir(startedFrom);
  Plant(dir.path());
  Plant(startedFrom);
  PreferLibraryFiles prefer({"load_library.exe", "ixopatch.exe"});

  // The control: a program in the same folder that does not restrict its search takes the
  // planted files (a planted file in the current folder only comes after the system
  // folder, which holds these names, so only the program's own folder shows here).
  const std::string control = dir / "load_library.exe";
  ASSERT_TRUE(CopyFileA(e2e::BinPath("load_library.exe").c_str(), control.c_str(), FALSE));
  {
    Process p(control, "load_library.exe uxtheme.dll", startedFrom);
    ASSERT_EQ(p.WaitExit(), 0u);
  }
  ASSERT_EQ(LoadedPlants(dir.path()), (std::vector<std::string>{"uxtheme.dll"}))
      << "the control did not load the planted files: the test would prove nothing";

  Process p(patcher, e2e::PathCommandLine(dir / "client"), startedFrom);
  AnswerBox(p.pid(), "Patch applied", kSuccessText, false);
  EXPECT_EQ(p.WaitExit(), 0u);
  EXPECT_EQ(LoadedPlants(dir.path()), std::vector<std::string>{}) << "loaded from beside the patcher";
  EXPECT_EQ(LoadedPlants(startedFrom), std::vector<std::string>{}) << "loaded from the current folder";
}

// What the patcher imports is loaded before it runs, so no start-up call can restrict
// that search: every import must be a library that Windows takes from its known system
// libraries only. (The common controls are not one: they are loaded at run time.)
TEST(LibraryLoading, PatcherImportsOnlyKnownSystemLibraries) {
  const std::optional<e2e::Bytes> image = e2e::ReadFileBytes(e2e::BinPath("ixopatch.exe"));
  ASSERT_TRUE(image);
  ixo::MemorySource source(image->data(), image->size());
  const std::optional<ixo::PeImage> pe = ixo::ReadPeImage(source, image->size());
  ASSERT_TRUE(pe);
  const std::vector<std::string> imports = ixo::ReadPeImportNames(source, image->size(), *pe);
  ASSERT_FALSE(imports.empty());
  const char* const known[] = {"advapi32.dll", "gdi32.dll", "kernel32.dll", "msvcrt.dll",
                               "ole32.dll",    "shell32.dll", "user32.dll"};
  for (const std::string& name : imports) {
    EXPECT_NE(std::find(std::begin(known), std::end(known), Lower(name)), std::end(known))
        << name << " is not a known system library: one planted beside the patcher would be loaded";
  }
}

// A relative "/path" is made full against the current folder before the engine is loaded:
// with the search restricted to the system folder, a relative library path would be
// looked for there instead of in the client's cache folder.
TEST(LibraryLoading, EngineOfARelativeClientFolderIsTheExtractedOne) {
  TempDir dir;
  e2e::MakeClient(dir / "client", kFromBuild);
  Process p(e2e::MakePatcher(dir / "ixopatch.exe", e2e::ScriptedEntries("result 0\n")), "ixopatch.exe /path=client",
            dir.path());
  AnswerBox(p.pid(), "Patch applied", kSuccessText, false);
  EXPECT_EQ(p.WaitExit(), 0u);
  EXPECT_TRUE(e2e::ReadEngineRecord(dir / "client\\cache").present) << "the extracted engine did not run";
}

// Stopped where the patcher asks the system to load the engine it has just extracted: the
// file can be neither written, replaced, renamed nor deleted, and what runs is the engine
// of the archive.
TEST(LibraryLoading, ExtractedEngineCannotBeReplacedBeforeItIsLoaded) {
  TempDir dir;
  e2e::MakeClient(dir / "client", kFromBuild);
  const std::string cache = dir / "client\\cache";
  const std::string engine = cache + "\\patchw32.dll";
  const std::string intruder = dir / "intruder.dll";
  ASSERT_TRUE(CopyFileA(e2e::BinPath("ok_engine.dll").c_str(), intruder.c_str(), FALSE));
  const std::vector<ixo::ArchiveBlob> entries = e2e::ScriptedEntries("result 0\n");
  e2e::DebuggedProcess p(e2e::MakePatcher(dir / "ixopatch.exe", entries), e2e::PathCommandLine(dir / "client"));
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.NextDebugText()) << "the patcher wrote nothing to the debugger";
  ASSERT_TRUE(p.RunToLibraryLoad("\\cache\\patchw32.dll")) << "the engine was never loaded";

  EXPECT_EQ(e2e::ReadFileBytes(engine), entries[2].data) << "extracted whole before the load";
  HANDLE writer = CreateFileA(engine.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_EQ(writer, INVALID_HANDLE_VALUE) << "opened for writing";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  if (writer != INVALID_HANDLE_VALUE) CloseHandle(writer);
  EXPECT_FALSE(MoveFileExA(intruder.c_str(), engine.c_str(), MOVEFILE_REPLACE_EXISTING)) << "replaced";
  EXPECT_FALSE(MoveFileA(engine.c_str(), (engine + ".old").c_str())) << "renamed";
  EXPECT_FALSE(DeleteFileA(engine.c_str())) << "deleted";
  p.Detach();

  std::optional<e2e::MessageBoxInfo> box = e2e::WaitForMessageBox(p.pid());
  ASSERT_TRUE(box);
  EXPECT_EQ(box->caption, "Patch applied");
  e2e::CloseMessageBox(box->hwnd);
  EXPECT_EQ(p.WaitExit(), 0u);
  EXPECT_TRUE(e2e::ReadEngineRecord(cache).present) << "the archive's engine did not run";
  EXPECT_EQ(e2e::ReadFileBytes(engine), entries[2].data);
}

}  // namespace
