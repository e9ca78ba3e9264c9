/*
 * Splits the engine command line into exactly two paths, each quoted or bare, and refuses anything
 * else.
 */
#include "engine_command_line.h"

#include <vector>

namespace ixo {

bool ParseEngineCommandLine(const char* commandLine, std::string* clientFolder, std::string* patchFile) {
  if (!commandLine) return false;
  std::vector<std::string> words;
  const char* p = commandLine;
  for (;;) {
    while (*p == ' ' || *p == '\t') ++p;
    if (*p == '\0') break;
    std::string word;
    if (*p == '"') {
      ++p;
      while (*p && *p != '"') word += *p++;
      if (*p != '"') return false;  // an unclosed quote: the path may have been cut
      ++p;
    } else {
      while (*p && *p != ' ' && *p != '\t') word += *p++;
    }
    // Two quotes with nothing between them give an empty word, which is refused.
    if (word.empty()) return false;
    words.push_back(word);
  }
  if (words.size() != 2) return false;
  *clientFolder = words[0];
  *patchFile = words[1];
  return true;
}

}  // namespace ixo
