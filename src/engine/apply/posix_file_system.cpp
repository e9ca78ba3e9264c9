// The native file system on POSIX. It mimics the Windows rules that matter to apply: a
// file without write permission counts as read-only, and a read-only file can be neither
// replaced nor removed until its attribute is cleared. On Linux, durability is batched:
// Flush only marks a file, and SyncFolder syncs the whole volume (syncfs). A commit that
// touched many folders of one volume asks for one sync per folder; after the first, the
// volume has nothing new to write until the next change, so those syncs are skipped.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <system_error>
#include <thread>

#include "apply/file_system.h"

namespace ixo::engine {

namespace {

FsError FromErrno(int e) {
  switch (e) {
    case ENOENT: return FsError::kNotFound;
    case ENOTDIR: return FsError::kNotFound;
    case EACCES:
    case EPERM:
    case EROFS: return FsError::kAccessDenied;
    case EBUSY:
    case ETXTBSY: return FsError::kInUse;
    case ENOSPC:
    case EDQUOT: return FsError::kDiskFull;
    case EISDIR: return FsError::kIsFolder;
    case ENOTEMPTY:
    case EEXIST: return FsError::kNotEmpty;
    case ENOMEM: return FsError::kNoMemory;
    case EXDEV: return FsError::kOtherVolume;
    default: return FsError::kIoError;
  }
}


class PosixInput : public InputFile {
 public:
  PosixInput(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~PosixInput() override { close(fd_); }
  uint64_t Size() const override { return size_; }
  FsError ReadAt(uint64_t offset, void* dst, size_t n) override {
    auto* p = static_cast<char*>(dst);
    while (n > 0) {
      const ssize_t got = pread(fd_, p, n, static_cast<off_t>(offset));
      if (got < 0) {
        if (errno == EINTR) continue;
        return FromErrno(errno);
      }
      if (got == 0) return FsError::kIoError;
      p += got;
      n -= static_cast<size_t>(got);
      offset += static_cast<uint64_t>(got);
    }
    return FsError::kOk;
  }

 private:
  int fd_;
  uint64_t size_;
};

class PosixOutput : public OutputFile {
 public:
  PosixOutput(int fd, std::shared_ptr<std::atomic<uint64_t>> changes) : fd_(fd), changes_(std::move(changes)) {}
  ~PosixOutput() override {
    if (fd_ >= 0) close(fd_);
  }
  FsError Write(const void* data, size_t n) override {
    ++*changes_;
    const char* p = static_cast<const char*>(data);
    while (n > 0) {
      const ssize_t put = write(fd_, p, n);
      if (put < 0) {
        if (errno == EINTR) continue;
        return FromErrno(errno);
      }
      p += put;
      n -= static_cast<size_t>(put);
    }
    return FsError::kOk;
  }
#ifdef __linux__
  // Deferred to the next SyncFolder, whose syncfs() writes every file of the volume in
  // one pass: one device flush instead of one per staged file.
  FsError Flush() override { return FsError::kOk; }
#else
  FsError Flush() override { return fsync(fd_) == 0 ? FsError::kOk : FromErrno(errno); }
#endif
  FsError Close() override {
    ++*changes_;
    const int fd = fd_;
    fd_ = -1;
    return close(fd) == 0 ? FsError::kOk : FromErrno(errno);
  }

 private:
  int fd_;
  std::shared_ptr<std::atomic<uint64_t>> changes_;
};

class PosixFileSystem : public FileSystem {
 public:
  std::string Join(const std::string& folder, const std::string& clientPath) const override {
    std::string rel = clientPath;
    for (char& c : rel) {
      if (c == '\\') c = '/';
    }
    if (folder.empty()) return rel;
    if (rel.empty()) return folder;
    return folder.back() == '/' ? folder + rel : folder + "/" + rel;
  }

  FsError Stat(const std::string& path, FileInfo* info) override {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return FromErrno(errno);
    info->isFolder = S_ISDIR(st.st_mode);
    info->readOnly = (st.st_mode & S_IWUSR) == 0;
    info->size = info->isFolder ? 0 : static_cast<uint64_t>(st.st_size);
    return FsError::kOk;
  }

  FsError OpenRead(const std::string& path, std::unique_ptr<InputFile>* file) override {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return FromErrno(errno);
    struct stat st;
    if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
      close(fd);
      return FsError::kIsFolder;
    }
    file->reset(new PosixInput(fd, static_cast<uint64_t>(st.st_size)));
    return FsError::kOk;
  }

  FsError Create(const std::string& path, std::unique_ptr<OutputFile>* file) override {
    ++*changes_;
    FileInfo info;
    if (Stat(path, &info) == FsError::kOk) {
      if (info.isFolder) return FsError::kIsFolder;
      if (info.readOnly) return FsError::kAccessDenied;
    }
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return FromErrno(errno);
    file->reset(new PosixOutput(fd, changes_));
    return FsError::kOk;
  }

  FsError ProbeWritable(const std::string& path) override {
    FileInfo info;
    const FsError e = Stat(path, &info);
    if (e != FsError::kOk) return e;
    if (info.isFolder) return FsError::kIsFolder;
    // A rename or unlink needs the folder's permission, not the file's: a read-only file
    // (which apply makes writable first) is no obstacle.
    if (info.readOnly) return FsError::kOk;
    const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return FromErrno(errno);
    close(fd);
    return FsError::kOk;
  }

  FsError Replace(const std::string& from, const std::string& to) override {
    ++*changes_;
    FileInfo info;
    if (Stat(to, &info) == FsError::kOk) {
      if (info.isFolder) return FsError::kIsFolder;
      if (info.readOnly) return FsError::kAccessDenied;
    }
    if (rename(from.c_str(), to.c_str()) != 0) return FromErrno(errno);
    return FsError::kOk;
  }

  FsError Remove(const std::string& path) override {
    ++*changes_;
    FileInfo info;
    const FsError e = Stat(path, &info);
    if (e != FsError::kOk) return e;
    if (info.isFolder) return FsError::kIsFolder;
    if (info.readOnly) return FsError::kAccessDenied;
    if (unlink(path.c_str()) != 0) return FromErrno(errno);
    return FsError::kOk;
  }

  bool Keep(const std::string& path, const std::string& keep) override {
    if (link(path.c_str(), keep.c_str()) == 0) return true;
    // A name left by an interrupted run: the file it holds is garbage.
    return errno == EEXIST && unlink(keep.c_str()) == 0 && link(path.c_str(), keep.c_str()) == 0;
  }

  // Freeing a file's blocks may wait for the device: a volume mounted with `discard` trims
  // them synchronously, one round trip per file. The waits overlap when several threads
  // unlink at once.
  void RemoveKept(const std::vector<std::string>& paths) override {
    constexpr size_t kPerThread = 16, kMaxThreads = 16;
    const size_t count = std::min(kMaxThreads, (paths.size() + kPerThread - 1) / kPerThread);
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t i; (i = next.fetch_add(1)) < paths.size();) unlink(paths[i].c_str());
    };
    std::vector<std::thread> threads;
    try {
      for (size_t t = 1; t < count; ++t) threads.emplace_back(work);
    } catch (const std::system_error&) {
      // Fewer threads, same work.
    }
    work();
    for (std::thread& t : threads) t.join();
  }

  FsError MakeFolder(const std::string& path) override {
    ++*changes_;
    if (mkdir(path.c_str(), 0755) == 0) return FsError::kOk;
    const int err = errno;
    FileInfo info;
    if (err == EEXIST && Stat(path, &info) == FsError::kOk) return info.isFolder ? FsError::kOk : FsError::kNotFolder;
    return FromErrno(err);
  }

  FsError RemoveFolder(const std::string& path) override {
    ++*changes_;
    if (rmdir(path.c_str()) != 0) return errno == ENOTDIR ? FsError::kNotFolder : FromErrno(errno);
    return FsError::kOk;
  }

  FsError ListFolder(const std::string& path, std::vector<std::string>* names) override {
    DIR* dir = opendir(path.c_str());
    if (!dir) return errno == ENOTDIR ? FsError::kNotFolder : FromErrno(errno);
    std::vector<std::string> found;
    errno = 0;
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") found.push_back(name);
    }
    const int err = errno;
    closedir(dir);
    if (err != 0) return FromErrno(err);
    *names = std::move(found);
    return FsError::kOk;
  }

  FsError SetReadOnly(const std::string& path, bool readOnly) override {
    ++*changes_;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return FromErrno(errno);
    mode_t mode = st.st_mode & 07777;
    mode = readOnly ? (mode & ~static_cast<mode_t>(0222)) : (mode | S_IWUSR);
    return chmod(path.c_str(), mode) == 0 ? FsError::kOk : FromErrno(errno);
  }

  FsError VolumeOf(const std::string& path, VolumeId* volume) override {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return FromErrno(errno);
    VolumeId id;
    id.device = static_cast<uint64_t>(st.st_dev);
#if defined(__linux__) && defined(STATX_MNT_ID)
    // Two mounts of one file system (a bind mount) share st_dev, yet rename() fails between them.
    struct statx sx;
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &sx) == 0 && (sx.stx_mask & STATX_MNT_ID) != 0) {
      id.mount = sx.stx_mnt_id;
    }
#endif
    *volume = id;
    return FsError::kOk;
  }

  FsError SyncFolder(const std::string& folder) override {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return FromErrno(errno);
#ifdef __linux__
    // syncfs writes the folder's entries and every flushed file of the volume.
    struct stat st;
    const uint64_t changes = changes_->load();
    if (fstat(fd, &st) == 0 && synced_ && syncedDevice_ == st.st_dev && syncedAt_ == changes) {
      close(fd);
      return FsError::kOk;
    }
    const int rc = syncfs(fd);
    if (rc == 0 && fstat(fd, &st) == 0) {
      synced_ = true;
      syncedDevice_ = st.st_dev;
      syncedAt_ = changes;
    }
#else
    const int rc = fsync(fd);
#endif
    const int err = errno;
    close(fd);
    return rc == 0 ? FsError::kOk : FromErrno(err);
  }

  FsError FreeSpace(const std::string& folder, uint64_t* bytes) override {
    struct statvfs sv;
    if (statvfs(folder.c_str(), &sv) != 0) return FromErrno(errno);
    *bytes = static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
    return FsError::kOk;
  }

 private:
  // Every change through this object or its open files counts here; the last volume synced,
  // and at which count, tell SyncFolder that the volume holds nothing new of ours.
  std::shared_ptr<std::atomic<uint64_t>> changes_ = std::make_shared<std::atomic<uint64_t>>(0);
  bool synced_ = false;
  dev_t syncedDevice_ = 0;
  uint64_t syncedAt_ = 0;
};

}  // namespace

std::unique_ptr<FileSystem> MakeNativeFileSystem() { return std::make_unique<PosixFileSystem>(); }

}  // namespace ixo::engine
