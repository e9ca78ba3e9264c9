#include "diff/tree_scan.h"

#include <exception>
#include <filesystem>
#include <system_error>
#include <vector>

#include "format/client_path.h"
#include "format/utf8.h"
#include "native_file.h"

namespace ixo::engine {

namespace fs = std::filesystem;

namespace {

// The UTF-8 text of a path; false for a Windows name that is not valid UTF-16.
bool Utf8Text(const fs::path& path, std::string* text) {
  try {
    *text = PathToUtf8(path);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

bool ScanTree(const std::string& root, Tree* tree, std::string* error) {
  std::error_code ec;
  const fs::path rootPath = PathFromUtf8(root);
  if (!fs::is_directory(rootPath, ec)) {
    *error = "'" + root + "' is not a folder";
    return false;
  }
  fs::recursive_directory_iterator it(rootPath, ec), end;
  if (ec) {
    *error = "cannot read '" + root + "': " + ec.message();
    return false;
  }
  // Every problem of the names is listed before the scan fails, so one run shows the
  // build engineer all there is to mend; a folder whose own name is refused is not
  // descended into (its contents would repeat the same problem).
  std::vector<std::string> problems;
  auto refuse = [&](const std::string& text) {
    problems.push_back(text);
    if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
  };
  for (; it != end; it.increment(ec)) {
    if (ec) {
      *error = "cannot read below '" + root + "': " + ec.message();
      return false;
    }
    std::string native;
    if (!Utf8Text(it->path(), &native)) {
      refuse("a name below '" + root + "' is not valid UTF-16; a patch holds UTF-8 names only");
      continue;
    }
    const fs::path rel = it->path().lexically_relative(rootPath);
    std::string clientPath;
    bool backslash = false;
    for (const fs::path& part : rel) {
      const std::string name = PathToUtf8(part);
      backslash = backslash || name.find('\\') != std::string::npos;
      if (!clientPath.empty()) clientPath += '\\';
      clientPath += name;
    }
    if (backslash) {
      refuse("'" + native + "' cannot exist in a Windows client folder: '\\' inside a name");
      continue;
    }
    // A patch stores names as UTF-8, which the player's Windows turns into its UTF-16 names:
    // a name in another encoding would arrive garbled.
    if (!IsUtf8(clientPath)) {
      refuse("'" + ShowUtf8(native) + "': the name is not valid UTF-8; a patch holds UTF-8 names only");
      continue;
    }
    const std::string problem = ClientPathProblem(clientPath);
    if (!problem.empty()) {
      refuse("'" + native + "' cannot exist in a Windows client folder: " + problem);
      continue;
    }
    const std::string key = FoldCase(clientPath);
    if (tree->files.count(key) || tree->folders.count(key)) {
      const std::string other = tree->files.count(key) ? tree->files[key].path : tree->folders[key];
      refuse("'" + native + "' and '" + other + "' differ only in case; Windows holds only one of them");
      continue;
    }
    const fs::file_status st = it->symlink_status(ec);
    if (fs::is_symlink(st)) {
      refuse("'" + native + "' is a symbolic link; a client folder holds only files and folders");
      continue;
    }
    if (fs::is_directory(st)) {
      tree->folders[key] = clientPath;
    } else if (fs::is_regular_file(st)) {
      TreeFile f;
      f.path = clientPath;
      f.nativePath = native;
      f.size = fs::file_size(it->path(), ec);
      f.readOnly = (st.permissions() & fs::perms::owner_write) == fs::perms::none;
      if (ec) {
        *error = "cannot read '" + f.nativePath + "': " + ec.message();
        return false;
      }
      tree->files[key] = std::move(f);
    } else {
      refuse("'" + native + "' is not a regular file or folder");
    }
  }
  if (!problems.empty()) {
    constexpr size_t kShown = 100;
    std::string text;
    for (size_t i = 0; i < problems.size() && i < kShown; ++i) text += (i ? "\n" : "") + problems[i];
    if (problems.size() > kShown) text += "\nand " + std::to_string(problems.size() - kShown) + " more problems";
    *error = text;
    return false;
  }
  return true;
}

}  // namespace ixo::engine
