// The command line over hostile text: option values are whole pieces of the command line
// that fit their buffers, the "/patches" list splits into parts that join back into it,
// and the hand-over never names a program outside the client's "cache" folder.
//
// Input: the client folder, one NUL, then the command line (both cut at the first NUL
// that follows). The first byte's low bit asks for "/start_client" in the plan.
#include <cstdint>
#include <cstring>
#include <string>

#include "command_line.h"
#include "fuzz_support.h"
#include "path_rules.h"

namespace {

bool IsWholeText(const char* buffer, size_t size) { return std::memchr(buffer, '\0', size) != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool startClient = data[0] & 1;
  const std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t split = input.find('\0');
  if (split == std::string::npos) return 0;
  std::string folderText = input.substr(0, split);
  const std::string cmdLine = input.substr(split + 1).c_str();

  char patches[ixo::kCommandTextSize];
  char path[ixo::kCommandTextSize];
  const ixo::OptionStatus patchesFound = ixo::FindOption(cmdLine.c_str(), "/patches", patches, sizeof patches);
  const ixo::OptionStatus pathFound = ixo::FindOption(cmdLine.c_str(), "/path", path, sizeof path);
  IXO_FUZZ_CHECK(ixo::GetOption(nullptr, 0, cmdLine.c_str(), "/patches") == (patchesFound != ixo::OptionStatus::kAbsent),
                 "presence test and value lookup disagree");
  for (auto [status, value] : {std::pair{patchesFound, patches}, std::pair{pathFound, path}}) {
    if (status == ixo::OptionStatus::kAbsent) continue;
    IXO_FUZZ_CHECK(IsWholeText(value, ixo::kCommandTextSize), "an option value is not terminated in its buffer");
    if (status == ixo::OptionStatus::kTooLong) IXO_FUZZ_CHECK(value[0] == '\0', "a value too long was cut, not dropped");
    IXO_FUZZ_CHECK(cmdLine.find(value) != std::string::npos, "an option value is not a piece of the command line");
  }
  if (patchesFound != ixo::OptionStatus::kPresent) return 0;

  char first[ixo::kCommandTextSize];
  char rest[ixo::kCommandTextSize] = "untouched";
  const int parts = ixo::SplitPatchList(patches, first, sizeof first, rest, sizeof rest);
  IXO_FUZZ_CHECK(parts == 1 || parts == 2, "a list that fits its buffer did not split");
  IXO_FUZZ_CHECK((parts == 1 ? std::string(first) : std::string(first) + "+" + rest) == patches,
                 "the parts do not join back into the list");

  // The folder as the patcher holds it: normalised, as a 260-byte text.
  if (folderText.size() >= ixo::kMaxPathBuffer) folderText.resize(ixo::kMaxPathBuffer - 1);
  char folder[ixo::kMaxPathBuffer];
  std::memcpy(folder, folderText.c_str(), folderText.size() + 1);
  ixo::NormalizeFolderPath(folder);

  char program[ixo::kCommandTextSize];
  char commandLine[ixo::kCommandTextSize];
  if (!ixo::PlanNextPatcher(folder, patches, startClient, program, commandLine)) {
    IXO_FUZZ_CHECK(program[0] == '\0' && commandLine[0] == '\0', "a refused plan left text behind");
    return 0;
  }
  char cache[ixo::kCommandTextSize];
  IXO_FUZZ_CHECK(ixo::JoinPath(cache, folder, "cache"), "the cache folder does not fit but the program did");
  const std::string prefix = std::string(cache) + "\\ixopatch";
  const std::string planned = program;
  IXO_FUZZ_CHECK(planned.compare(0, prefix.size(), prefix) == 0, "the program does not lie in the cache folder");
  const std::string fileName = planned.substr(prefix.size());
  IXO_FUZZ_CHECK(fileName.size() >= 4 && fileName.compare(fileName.size() - 4, 4, ".exe") == 0,
                 "the program is not ixopatch<name>.exe");
  IXO_FUZZ_CHECK(fileName.find_first_of("\\/:") == std::string::npos, "the program name has a folder or drive part");
  IXO_FUZZ_CHECK(fileName == std::string(first) + ".exe", "the program is not the list's first patcher");

  const std::string expected = "ixopatch" + std::string(first) + ".exe /path=\"" + folder + "\" ";
  IXO_FUZZ_CHECK(std::string(commandLine).compare(0, expected.size(), expected) == 0,
                 "the command line does not pass the client folder on");
  return 0;
}
