// Loads each library named on its command line by name alone, with the system's usual
// search (its own folder first), and exits: the control that shows a planted library
// would be found where a program does not restrict the search.
#include <windows.h>

#include <string>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR arguments, int) {
  std::string rest = arguments;
  size_t start = 0;
  while (start < rest.size()) {
    size_t end = rest.find(' ', start);
    if (end == std::string::npos) end = rest.size();
    const std::string name = rest.substr(start, end - start);
    if (!name.empty()) {
      HMODULE module = LoadLibraryA(name.c_str());
      if (module) FreeLibrary(module);
    }
    start = end + 1;
  }
  return 0;
}
