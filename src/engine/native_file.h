// Files named by UTF-8 paths for the builder and the tools, on Linux and on Windows (where
// every name reaches the system as UTF-16, so that no code page limits it), and the few
// file operations whose POSIX form Windows lacks. Failures set errno, so that messages
// read the same on both systems.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace ixo::engine {

// The path a UTF-8 text names, and its text again (on Linux the bytes as they are).
inline std::filesystem::path PathFromUtf8(const std::string& utf8) { return std::filesystem::u8path(utf8); }
inline std::string PathToUtf8(const std::filesystem::path& path) { return path.u8string(); }

// std::fopen by a UTF-8 path (binary modes only: "rb", "wb", "w+b"); null on failure. On
// Windows the file is shared for deletion, so that the clean-up after Ctrl+C can remove a
// temporary file that is still open.
std::FILE* OpenFile(const std::string& path, const char* mode);

// Moves to `offset`, beyond 2 GiB too; false on failure.
bool SeekFile(std::FILE* file, uint64_t offset);
// Moves to the end and gives its offset, the file's size; false on failure.
bool SeekFileEnd(std::FILE* file, uint64_t* size);

// Flushes the stream and the file's data to the disk (fsync; FlushFileBuffers).
bool SyncFile(std::FILE* file);

// Lets binary bytes through a stream unchanged (Windows translates "\n" in text mode).
void SetBinaryMode(std::FILE* file);

// Renames `from` to `to`, replacing a file at `to` as POSIX rename does.
bool RenameFile(const std::string& from, const std::string& to);
bool RemoveFile(const std::string& path);

// Creates the folder and any missing parents, as std::filesystem::create_directories does
// (on Windows beyond MAX_PATH too); true when it is a folder afterwards.
bool CreateFolders(const std::string& path);

// The size of the file at `path`; false (errno set) when it cannot be had.
bool SizeOfFile(const std::string& path, uint64_t* size);

enum class PathKind { kMissing, kFile, kFolder, kOther /* device, pipe, socket */ };
// What is at `path`, links followed.
PathKind KindOfPath(const std::string& path);

// Whether new files can be created in the folder. On Windows only trying tells (its access
// lists), so there this says only whether it is a folder and the write reports the rest.
bool FolderWritable(const std::string& path);

// This process's id, for names of temporary files.
unsigned long CurrentProcessId();

}  // namespace ixo::engine
