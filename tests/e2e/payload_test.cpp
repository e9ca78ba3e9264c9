// The payload extraction: the patch entry chosen by name, the patch file and then
// "patchw32.dll" written into the client's "cache" folder, and every failure with its log
// lines and boxes. The engine is the stand-in of helper_dlls/stub_engine.cpp.
#include <gtest/gtest.h>

#include "debug_output_support.h"
#include "e2e_support.h"
#include "patch_run_support.h"
#include "sentinel_support.h"

namespace {

using e2e::Box;
using e2e::Bytes;
using e2e::Concat;
using e2e::Lines;
using e2e::Process;
using e2e::TempDir;

const char kPatchBoxText[] = "Error extracting embedded patch file\n\rcheck if there is enough free space on drive";
const char kDllBoxText[] = "Error extracting embedded patch dll\n\rcheck if there is enough free space on drive ";
const Lines kUpToExtraction = {"starting", "Applying patch", "extracting embedded files"};

// Bytes that no simple copy mistake reproduces.
Bytes Noise(size_t size, uint32_t seed) {
  Bytes out(size);
  for (unsigned char& b : out) {
    seed = seed * 1103515245u + 12345u;
    b = static_cast<unsigned char>(seed >> 16);
  }
  return out;
}

// Each run stands in a sentinel tree: nothing outside the client folder may change.
class Extraction : public e2e::SentinelTest {
 protected:
  e2e::RunOutcome Run(const std::vector<ixo::ArchiveBlob>& entries) {
    Process p(Patcher(entries), e2e::PathCommandLine(client()));
    EXPECT_TRUE(p.started());
    return e2e::RunToEnd(p);
  }

  Lines LogFileLines() const { return e2e::LogFileLines(client()); }

  // Lets the debugged patcher run until it names the patch entry to the debugger, right
  // before extracting it, and returns its window, found without sending it anything (the
  // patcher is stopped). Null when the patch entry was never examined.
  static HWND StopAtPatchEntry(e2e::DebuggedProcess& p) {
    std::optional<std::string> text;
    do {
      text = p.NextDebugText();
    } while (text && *text != e2e::kPatchEntry);
    if (!text) {
      ADD_FAILURE() << "the patch entry was never examined";
      return nullptr;
    }
    return e2e::WaitForWindow(p.pid(), "#32770", nullptr, 0);
  }
};

// Both files land in the cache folder byte for byte, in several 64 KiB chunks with a short
// last one, and replace older, longer files of the same names.
TEST_F(Extraction, ExtractedFilesAreByteIdenticalAndReplaceOlderOnes) {
  std::vector<ixo::ArchiveBlob> entries = e2e::ScriptedEntries("result 0\nend\n");
  Bytes& patch = entries[1].data;
  const Bytes noise = Noise(3 * 65536 + 1234, 7);
  patch.insert(patch.end(), noise.begin(), noise.end());
  const Bytes old(600000, 0xEE);
  ASSERT_TRUE(e2e::WriteFileBytes(cache() + "\\" + e2e::kPatchEntry, old));
  ASSERT_TRUE(e2e::WriteFileBytes(cache() + "\\patchw32.dll", old));

  const e2e::RunOutcome run = Run(entries);
  ASSERT_EQ(run.boxes.size(), 1u);
  EXPECT_EQ(run.boxes[0].caption, "Patch applied");
  EXPECT_EQ(e2e::ReadFileBytes(cache() + "\\" + e2e::kPatchEntry), patch);
  EXPECT_EQ(e2e::ReadFileBytes(cache() + "\\patchw32.dll"), entries[2].data);
  EXPECT_FALSE(e2e::FileExists(cache() + "\\versionInfoFile.txt")) << "the record is read in place";
}

TEST_F(Extraction, EmptyPatchEntryBecomesAnEmptyFile) {
  const e2e::RunOutcome run = Run(e2e::ScriptedEntries(""));
  ASSERT_EQ(run.boxes.size(), 1u);
  EXPECT_EQ(run.boxes[0].caption, "Patch applied");
  EXPECT_EQ(e2e::ReadFileBytes(cache() + "\\" + e2e::kPatchEntry), Bytes());
}

// The version pair read from the archive names the heading and the success box. The
// patch entry's data follows the record in the file; its leading digits must not extend
// a record that ends without a line end.
TEST_F(Extraction, VersionRecordNamesTheHeadingAndTheSuccessBox) {
  struct Case {
    const char* record;
    const char* heading;
    const char* box;
  };
  const Case cases[] = {
      {"1022\r\n1031\r\n", "Patching IXO from 1022 to 1031", "IXO client upgraded from 1022 to 1031."},
      {"1022\n1031", "Patching IXO from 1022 to 1031", "IXO client upgraded from 1022 to 1031."},
      {"\n1031", "Patching IXO from 0 to 1031", "IXO client upgraded from 0 to 1031."},
      {" +7\r\n-3\r\n", "Patching IXO from 7 to -3", "IXO client upgraded from 7 to -3."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.record);
    std::vector<ixo::ArchiveBlob> entries = e2e::ScriptedEntries("999 digits first\nresult 0\n");
    entries[0].data = e2e::ToBytes(c.record);
    const e2e::RunOutcome run = Run(entries);
    EXPECT_EQ(run.window.heading, c.heading);
    EXPECT_EQ(run.boxes, (std::vector<Box>{e2e::PlainBox("Patch applied", c.box)}));
  }
}

// A client without its "cache" folder gets one, and the patch runs. (It used to fail every
// patch with path not found, and the box blamed free space.)
TEST_F(Extraction, MissingCacheFolderIsCreated) {
  e2e::RemoveTree(cache());
  const std::vector<ixo::ArchiveBlob> entries = e2e::ScriptedEntries("result 0\n");
  const e2e::RunOutcome run = Run(entries);
  EXPECT_EQ(run.boxes, (std::vector<Box>{e2e::PlainBox("Patch applied", "IXO client upgraded from 1022 to 1031.")}));
  EXPECT_EQ(e2e::ReadFileBytes(cache() + "\\" + e2e::kPatchEntry), entries[1].data);
  EXPECT_TRUE(e2e::ReadEngineRecord(cache()).present) << "the engine did not run";
  EXPECT_EQ(run.exitCode, 0u);
}

// A file named "cache" where the folder belongs is left alone: the patch file cannot be
// created in it (3, path not found), and the engine library is never extracted.
TEST_F(Extraction, FileNamedCacheFailsWithPathNotFound) {
  e2e::RemoveTree(cache());
  ASSERT_TRUE(e2e::WriteFileText(cache(), "not a folder"));
  const e2e::RunOutcome run = Run(e2e::ScriptedEntries("result 0\n"));
  EXPECT_EQ(LogFileLines(),
            Concat(kUpToExtraction, {"Erro calling CreateFile(" + cache() + "\\" + e2e::kPatchEntry + ") error=3",
                                     "error extracting embedded patch file"}));
  EXPECT_EQ(run.boxes, (std::vector<Box>{e2e::ErrorBox("Error extracting file", kPatchBoxText),
                                         e2e::ErrorBox("Don't give up.", e2e::kUnexpectedError)}));
  EXPECT_EQ(e2e::ReadFileText(cache()), std::string("not a folder"));
  EXPECT_EQ(run.exitCode, 0u);
}

// Another program holds the patch file open without sharing: creation fails with 32, and
// that program's file stays as it was.
TEST_F(Extraction, PatchFileHeldOpenByAnotherProgramFailsWithSharingViolation) {
  const std::string held = cache() + "\\" + e2e::kPatchEntry;
  ASSERT_TRUE(e2e::WriteFileText(held, "held by someone else"));
  HANDLE lock = CreateFileA(held.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  const e2e::RunOutcome run = Run(e2e::ScriptedEntries("result 0\n"));
  CloseHandle(lock);
  EXPECT_EQ(LogFileLines(), Concat(kUpToExtraction, {"Erro calling CreateFile(" + held + ") error=32",
                                                     "error extracting embedded patch file"}));
  EXPECT_EQ(run.boxes, (std::vector<Box>{e2e::ErrorBox("Error extracting file", kPatchBoxText),
                                         e2e::ErrorBox("Don't give up.", e2e::kUnexpectedError)}));
  EXPECT_EQ(e2e::ReadFileText(held), std::string("held by someone else"));
  EXPECT_FALSE(e2e::FileExists(cache() + "\\patchw32.dll"));
}

// The patch entry is the first name holding "ixo" or "IXO", these spellings only.
TEST_F(Extraction, NoEntryNamedLikeAPatchEndsTheRunWithInvalidPatchFile) {
  const std::vector<std::string> names[] = {
      {"patch.rtp"}, {"Ixo1022-1031.rtp", "iXO1022-1031.rtp", "IxO.rtp"},  // other spellings do not count
  };
  for (const std::vector<std::string>& set : names) {
    SCOPED_TRACE(set[0]);
    DeleteFileA((client() + "\\patch_log.log").c_str());
    std::vector<ixo::ArchiveBlob> entries = e2e::ScriptedEntries("result 0\n");
    entries.erase(entries.begin() + 1);
    for (const std::string& name : set) entries.push_back({name, e2e::ToBytes("result 0\n")});
    const e2e::RunOutcome run = Run(entries);
    const char* text = "error, invalid path file, there is no embedded patch file";
    EXPECT_EQ(run.boxes, (std::vector<Box>{e2e::ErrorBox("invalid patch file", text),
                                           e2e::ErrorBox("Don't give up.", e2e::kUnexpectedError)}));
    EXPECT_EQ(LogFileLines(), Concat(kUpToExtraction, {text}));
    EXPECT_FALSE(e2e::FileExists(cache() + "\\patchw32.dll"));
  }
}

// Without "patchw32.dll" the dll box follows the ExtractEntry line alone; the patch file
// extracted before stays in the cache folder.
TEST_F(Extraction, MissingEngineEntryShowsTheDllBoxWithoutALineOfItsOwn) {
  std::vector<ixo::ArchiveBlob> entries = e2e::ScriptedEntries("result 0\n");
  entries.pop_back();
  const e2e::RunOutcome run = Run(entries);
  EXPECT_EQ(LogFileLines(), Concat(kUpToExtraction, {"can't extract patchw32.dll from this patchfile"}));
  EXPECT_EQ(run.boxes, (std::vector<Box>{e2e::ErrorBox("Error extracting file", kDllBoxText),
                                         e2e::ErrorBox("Don't give up.", e2e::kUnexpectedError)}));
  EXPECT_EQ(e2e::ReadFileBytes(cache() + "\\" + e2e::kPatchEntry), entries[1].data);
  EXPECT_FALSE(e2e::FileExists(cache() + "\\patchw32.dll"));
}

// A debugger sees each entry name examined, up to the first patch entry, then the engine
// command line; a second patch entry further on is neither examined nor extracted.
TEST_F(Extraction, DebuggerSeesTheNamesUpToTheFirstPatchEntryThenTheEngineCommandLine) {
  std::vector<ixo::ArchiveBlob> entries = e2e::ScriptedEntries("result 0\n");
  entries[1].name = "first.ixo";
  entries.push_back({"second.IXO", e2e::ToBytes("result 0\n")});
  e2e::DebuggedProcess p(Patcher(entries), e2e::PathCommandLine(client()));
  ASSERT_TRUE(p.started());
  Lines texts;
  for (int i = 0; i < 3; ++i) {
    std::optional<std::string> text = p.NextDebugText();
    if (!text) break;
    texts.push_back(*text);
  }
  p.Detach();
  EXPECT_EQ(texts, (Lines{"versionInfoFile.txt", "first.ixo", "\"" + client() + "\" \"" + cache() + "\\first.ixo\""}));
  std::optional<e2e::MessageBoxInfo> box = e2e::WaitForMessageBox(p.pid());
  ASSERT_TRUE(box);
  EXPECT_EQ(box->caption, "Patch applied");
  e2e::CloseMessageBox(box->hwnd);
  EXPECT_EQ(p.WaitExit(), 0u);
  EXPECT_FALSE(e2e::FileExists(cache() + "\\second.IXO"));
}

// The user closes the window while the patch file is being written: the first chunk's
// progress update serves the close, and the process ends there with exit code 0.
TEST_F(Extraction, ClosingTheWindowDuringExtractionEndsTheRunAtOnce) {
  std::vector<ixo::ArchiveBlob> entries = e2e::ScriptedEntries("result 0\nend\n");
  const Bytes noise = Noise(5 * 65536, 3);
  entries[1].data.insert(entries[1].data.end(), noise.begin(), noise.end());
  e2e::DebuggedProcess p(Patcher(entries), e2e::PathCommandLine(client()));
  ASSERT_TRUE(p.started());
  HWND window = StopAtPatchEntry(p);
  ASSERT_TRUE(window);
  PostMessageA(window, WM_CLOSE, 0, 0);
  p.Detach();

  EXPECT_EQ(p.WaitExit(), 0u);
  EXPECT_EQ(LogFileLines(), kUpToExtraction);
  std::optional<Bytes> part = e2e::ReadFileBytes(cache() + "\\" + e2e::kPatchEntry);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->size(), 65536u) << "the run must stop after the first chunk";
  EXPECT_FALSE(e2e::FileExists(cache() + "\\patchw32.dll"));
  EXPECT_FALSE(e2e::ReadEngineRecord(cache()).present);
}

// The per-file bar during extraction, watched by a hook on the patcher's thread from the
// moment the patch entry is chosen: one position per 64 KiB chunk, reaching 100 with the
// last, then 0; the patch file first, then the engine library.
TEST_F(Extraction, FileBarMovesOncePerChunkThenReturnsToZero) {
  const Lines dllBars = {"bar 1003 9",  "bar 1003 18", "bar 1003 27", "bar 1003 36", "bar 1003 45",  "bar 1003 54",
                         "bar 1003 63", "bar 1003 72", "bar 1003 81", "bar 1003 90", "bar 1003 100", "bar 1003 0"};
  struct Case {
    const char* why;
    size_t patchSize;
    Lines patchBars;
  };
  const Case cases[] = {
      {"202240 bytes, the size of the delivered engine library",
       202240,
       {"bar 1003 32", "bar 1003 64", "bar 1003 97", "bar 1003 100", "bar 1003 0"}},
      {"an empty entry: one update, to 0", 0, {"bar 1003 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<ixo::ArchiveBlob> entries = e2e::ScriptedEntries(c.patchSize ? "result 0\nend\n" : "");
    entries[1].data.resize(c.patchSize, '#');
    // The engine library padded to 11 chunks of 64 KiB: one chunk is 9 % of it.
    ASSERT_LT(entries[2].data.size(), 11u * 65536u);
    entries[2].data.resize(11 * 65536, 0);

    const TempDir records;
    const std::string record = records / "bars.txt";
    SetEnvironmentVariableA("IXO_BAR_RECORD", record.c_str());
    e2e::DebuggedProcess p(Patcher(entries), e2e::PathCommandLine(client()));
    SetEnvironmentVariableA("IXO_BAR_RECORD", nullptr);
    ASSERT_TRUE(p.started());
    HWND window = StopAtPatchEntry(p);
    ASSERT_TRUE(window);
    HMODULE watch = LoadLibraryA(e2e::BinPath("bar_watch.dll").c_str());
    ASSERT_TRUE(watch);
    auto proc = reinterpret_cast<HOOKPROC>(reinterpret_cast<void*>(GetProcAddress(watch, "BarWatchProc@12")));
    ASSERT_TRUE(proc);
    HHOOK hook = SetWindowsHookExA(WH_CALLWNDPROC, proc, watch, GetWindowThreadProcessId(window, nullptr));
    ASSERT_TRUE(hook) << GetLastError();
    p.Detach();

    std::optional<e2e::MessageBoxInfo> box = e2e::WaitForMessageBox(p.pid());
    ASSERT_TRUE(box);
    EXPECT_EQ(box->caption, "Patch applied");
    UnhookWindowsHookEx(hook);
    e2e::CloseMessageBox(box->hwnd);
    EXPECT_EQ(p.WaitExit(), 0u);
    FreeLibrary(watch);

    std::optional<std::string> bars = e2e::ReadFileText(record);
    ASSERT_TRUE(bars) << "the hook recorded nothing";
    EXPECT_EQ(e2e::SplitLines(*bars), Concat(c.patchBars, dllBars));
  }
}

}  // namespace
