// How apply reports what it does. Each call maps onto one id of the patcher's engine
// callback; the DLL shell does that mapping, the command line prints.
#pragma once

#include <cstdint>
#include <string>

namespace ixo::engine {

// Message texts, by the callback id each one is reported under.
enum class MessageKind : uint32_t {
  kInfo = 1,      // a step of the run ("checking 12 files")
  kWarning = 2,   // something left alone that did not stop the run (a removed folder that is not empty)
  kError = 3,     // the failure that ends the run; names the file
  kSummary = 4,   // the last line of a run ("patch applied: 9 files written, 2 removed")
  kVerified = 10, // an old file checked, or a new file that already has its content
  kSkipped = 11,  // a file skipped because it is already up to date
  kRemoved = 12,  // a file or folder removed
  // A file whose content matched no old build (damaged, changed or missing) restored whole
  // by a repair patch; reported under id 10, which the patcher logs.
  kRepaired = 13,
};

// The callback id a message is reported under.
inline uint32_t CallbackIdOf(MessageKind kind) {
  return kind == MessageKind::kRepaired ? 10u : static_cast<uint32_t>(kind);
}

class Progress {
 public:
  virtual ~Progress() = default;
  virtual void Message(MessageKind, const std::string&) {}
  virtual void Searching() {}                  // id 22: the client folder is being examined
  virtual void FileCount(int32_t) {}           // id 6: files that will get a start/end pair
  virtual void FileStart(const std::string&) {}  // id 7: client-relative name
  virtual void FileProgress(uint32_t) {}       // id 5: progress in units of 1/32768 (32768 = whole file)
  virtual void FileEnd() {}                    // id 8
};

}  // namespace ixo::engine
