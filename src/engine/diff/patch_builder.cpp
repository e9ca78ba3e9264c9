#include "diff/patch_builder.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "diff/suffix_diff.h"
#include "diff/tree_scan.h"
#include "format/client_path.h"
#include "format/patch_format.h"

namespace ixo::engine {

namespace {

constexpr size_t kIoChunk = 1 << 20;

class File {
 public:
  File(const std::string& path, const char* mode) : f_(std::fopen(path.c_str(), mode)) {}
  ~File() {
    if (f_) std::fclose(f_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  std::FILE* get() const { return f_; }
  bool ReadAt(uint64_t offset, void* dst, size_t n) {
    return f_ && fseeko(f_, static_cast<off_t>(offset), SEEK_SET) == 0 && std::fread(dst, 1, n, f_) == n;
  }

 private:
  std::FILE* f_;
};

bool ReadRange(const std::string& path, uint64_t offset, uint64_t n, std::vector<unsigned char>* out) {
  out->resize(static_cast<size_t>(n));
  if (n == 0) return true;
  File f(path, "rb");
  return f.ReadAt(offset, out->data(), out->size());
}

bool HashTreeFile(TreeFile* f) {
  File in(f->nativePath, "rb");
  if (!in.get()) return false;
  std::vector<unsigned char> buf(kIoChunk);
  Sha256 sha;
  uint64_t total = 0;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), in.get())) > 0) {
    sha.Update(buf.data(), n);
    total += n;
  }
  if (std::ferror(in.get()) || total != f->size) return false;
  f->sha = sha.Finish();
  return true;
}

// Runs fn(i) for i in [0, n) on `threads` threads; indexes are handed out in order.
template <typename Fn>
void ParallelFor(size_t n, unsigned threads, Fn fn) {
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i; (i = next.fetch_add(1)) < n;) fn(i);
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads && t < n; ++t) pool.emplace_back(worker);
  worker();
  for (std::thread& t : pool) t.join();
}

// One piece of payload: new bytes [newBegin, newEnd) of a record's new file, matched
// against old bytes [oldBegin, oldEnd) of its source (none for an added file).
struct Job {
  size_t record = 0;
  uint64_t newBegin = 0, newEnd = 0, oldBegin = 0, oldEnd = 0;
  bool tryStored = false;  // a rename guessed by name: keep the delta only if it is smaller
  // Results.
  bool ok = false;
  bool storedWon = false;
  uint64_t spillOffset = 0, spillSize = 0;
};

struct Planned {
  PatchRecord record;
  const TreeFile* newFile = nullptr;
  const TreeFile* oldFile = nullptr;
};

bool RunJob(const Planned& p, Job* job, const DiffOptions& opt, std::string* blob) {
  std::vector<unsigned char> oldBytes, newBytes;
  if (!ReadRange(p.newFile->nativePath, job->newBegin, job->newEnd - job->newBegin, &newBytes)) return false;
  if (p.oldFile && !ReadRange(p.oldFile->nativePath, job->oldBegin, job->oldEnd - job->oldBegin, &oldBytes)) return false;
  const std::vector<int32_t> sa = BuildSuffixArray(oldBytes.data(), oldBytes.size());
  if (!EncodeSegment(oldBytes.data(), oldBytes.size(), sa, job->oldBegin, newBytes.data(), newBytes.size(), opt.level,
                     blob)) {
    return false;
  }
  if (job->tryStored) {
    std::string stored;
    if (!EncodeSegment(nullptr, 0, {}, 0, newBytes.data(), newBytes.size(), opt.level, &stored)) return false;
    if (stored.size() < blob->size()) {
      blob->swap(stored);
      job->storedWon = true;
    }
  }
  return true;
}

void AddJobs(size_t index, const Planned& p, const DiffOptions& opt, std::vector<Job>* jobs) {
  const uint64_t newSize = p.newFile->size;
  const uint64_t oldSize = p.oldFile ? p.oldFile->size : 0;
  if (newSize == 0) return;
  if (newSize <= opt.wholeFileLimit && oldSize <= opt.wholeFileLimit) {
    Job j;
    j.record = index;
    j.newEnd = newSize;
    j.oldEnd = oldSize;
    j.tryStored = p.record.kind == RecordKind::kDeltaFile && FoldCase(p.record.source) != FoldCase(p.record.path);
    jobs->push_back(j);
    return;
  }
  for (uint64_t begin = 0; begin < newSize; begin += opt.segmentSize) {
    Job j;
    j.record = index;
    j.newBegin = begin;
    j.newEnd = std::min(newSize, begin + opt.segmentSize);
    if (oldSize > 0) {
      // The old window sits at the same relative position, widened by the margin.
      const uint64_t center = static_cast<uint64_t>(static_cast<long double>(begin) * oldSize / newSize);
      j.oldBegin = center > opt.windowMargin ? center - opt.windowMargin : 0;
      j.oldEnd = std::min(oldSize, center + (j.newEnd - j.newBegin) + opt.windowMargin);
      if (j.oldBegin >= j.oldEnd) j.oldBegin = j.oldEnd > opt.windowMargin ? j.oldEnd - opt.windowMargin : 0;
    }
    jobs->push_back(j);
  }
}

Status Plan(const Tree& oldTree, const Tree& newTree, std::vector<Planned>* planned, BuildReport* report,
            std::string* error) {
  for (const auto& [key, f] : newTree.files) {
    auto it = oldTree.files.find(key);
    if (it != oldTree.files.end() && it->second.path != f.path) {
      *error = "'" + it->second.path + "' is renamed to '" + f.path +
               "', which differs only in case; Windows treats both as one name";
      return Status::kBadTree;
    }
  }
  for (const auto& [key, path] : newTree.folders) {
    auto it = oldTree.folders.find(key);
    if (it != oldTree.folders.end() && it->second != path) {
      *error = "folder '" + it->second + "' is renamed to '" + path + "', which differs only in case";
      return Status::kBadTree;
    }
  }
  // Exact content of every old file, and removed old files by name, for renames.
  std::map<Digest, const TreeFile*> oldBySha;
  std::map<std::string, const TreeFile*> removedByName;
  for (const auto& [key, f] : oldTree.files) {
    oldBySha.emplace(f.sha, &f);
    if (!newTree.files.count(key)) removedByName.emplace(FoldCase(BaseName(f.path)), &f);
  }
  std::vector<Planned> folders, files, removals;
  for (const auto& [key, path] : newTree.folders) {
    if (oldTree.folders.count(key)) continue;
    Planned p;
    p.record.kind = RecordKind::kMakeFolder;
    p.record.path = path;
    folders.push_back(p);
    ++report->foldersMade;
  }
  for (const auto& [key, f] : newTree.files) {
    Planned p;
    PatchRecord& r = p.record;
    r.path = f.path;
    r.flags = f.readOnly ? kFlagNewReadOnly : 0;
    r.newSize = f.size;
    r.newSha = f.sha;
    p.newFile = &f;
    auto same = oldTree.files.find(key);
    const TreeFile* source = nullptr;
    if (same != oldTree.files.end()) {
      source = &same->second;
      if (source->sha == f.sha && source->size == f.size) {
        if (source->readOnly == f.readOnly) {
          ++report->unchanged;
          continue;
        }
        r.kind = RecordKind::kSetAttributes;
        ++report->attributes;
      } else {
        r.kind = RecordKind::kDeltaFile;
        ++report->modified;
      }
    } else if (auto dup = oldBySha.find(f.sha); dup != oldBySha.end() && dup->second->size == f.size) {
      source = dup->second;
      r.kind = RecordKind::kCopyFile;
      ++report->copied;
    } else if (auto named = removedByName.find(FoldCase(BaseName(f.path))); named != removedByName.end()) {
      source = named->second;
      r.kind = RecordKind::kDeltaFile;
      ++report->modified;
    } else {
      r.kind = RecordKind::kAddFile;
      ++report->added;
    }
    if (source) {
      r.oldSize = source->size;
      r.oldSha = source->sha;
      if (r.kind != RecordKind::kSetAttributes) r.source = source->path;
      p.oldFile = source;
    }
    if (r.kind == RecordKind::kDeltaFile && (f.size == 0 || source->size == 0)) {
      r.kind = RecordKind::kAddFile;
      r.source.clear();
      r.oldSize = 0;
      r.oldSha = Digest{};
      p.oldFile = nullptr;
    }
    files.push_back(p);
  }
  for (const auto& [key, f] : oldTree.files) {
    if (newTree.files.count(key)) continue;
    Planned p;
    p.record.kind = RecordKind::kRemoveFile;
    p.record.path = f.path;
    p.record.oldSize = f.size;
    p.record.oldSha = f.sha;
    removals.push_back(p);
    ++report->removed;
  }
  for (const auto& [key, path] : oldTree.folders) {
    if (newTree.folders.count(key)) continue;
    Planned p;
    p.record.kind = RecordKind::kRemoveFolder;
    p.record.path = path;
    removals.push_back(p);
    ++report->foldersRemoved;
  }
  for (auto* group : {&folders, &files, &removals}) planned->insert(planned->end(), group->begin(), group->end());
  return Status::kOk;
}

}  // namespace

Status BuildPatch(const std::string& oldDir, const std::string& newDir, const std::string& output,
                  const DiffOptions& options, BuildReport* report, std::string* error,
                  const std::function<void(const std::string&)>& log) {
  auto say = [&](const std::string& line) {
    if (log) log(line);
  };
  const unsigned threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  *report = BuildReport{};
  try {
    Tree oldTree, newTree;
    if (!ScanTree(oldDir, &oldTree, error) || !ScanTree(newDir, &newTree, error)) return Status::kBadTree;
    std::vector<TreeFile*> all;
    for (auto* t : {&oldTree, &newTree}) {
      for (auto& [key, f] : t->files) all.push_back(&f);
    }
    say("hashing " + std::to_string(all.size()) + " files");
    std::atomic<bool> hashFailed{false};
    ParallelFor(all.size(), threads, [&](size_t i) {
      if (!HashTreeFile(all[i])) hashFailed = true;
    });
    if (hashFailed) {
      *error = "cannot read a file of the folders (changed while being read?)";
      return Status::kIoError;
    }

    std::vector<Planned> planned;
    const Status ps = Plan(oldTree, newTree, &planned, report, error);
    if (ps != Status::kOk) return ps;

    std::vector<Job> jobs;
    for (size_t i = 0; i < planned.size(); ++i) {
      const RecordKind k = planned[i].record.kind;
      if (k == RecordKind::kAddFile || k == RecordKind::kDeltaFile) AddJobs(i, planned[i], options, &jobs);
    }
    // Largest first for balance; the output order does not depend on it.
    std::vector<size_t> order(jobs.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto cost = [&](const Job& j) { return (j.newEnd - j.newBegin) + (j.oldEnd - j.oldBegin); };
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return cost(jobs[a]) > cost(jobs[b]); });

    const std::string spillPath = output + ".spill";
    const std::string partPath = output + ".partial";
    struct Cleanup {
      std::string a, b;
      ~Cleanup() {
        std::remove(a.c_str());
        std::remove(b.c_str());
      }
    } cleanup{spillPath, partPath};
    File spill(spillPath, "w+b");
    if (!spill.get()) {
      *error = "cannot create '" + spillPath + "'";
      return Status::kIoError;
    }
    say("diffing " + std::to_string(jobs.size()) + " pieces on " + std::to_string(threads) + " threads");
    std::mutex spillLock;
    uint64_t spillEnd = 0;
    std::atomic<bool> jobFailed{false};
    ParallelFor(order.size(), threads, [&](size_t k) {
      Job& job = jobs[order[k]];
      std::string blob;
      try {
        job.ok = RunJob(planned[job.record], &job, options, &blob);
      } catch (const std::bad_alloc&) {
        job.ok = false;
      }
      if (!job.ok) {
        jobFailed = true;
        return;
      }
      std::lock_guard<std::mutex> lock(spillLock);
      job.spillOffset = spillEnd;
      job.spillSize = blob.size();
      if (fseeko(spill.get(), static_cast<off_t>(spillEnd), SEEK_SET) != 0 ||
          std::fwrite(blob.data(), 1, blob.size(), spill.get()) != blob.size()) {
        jobFailed = true;
      }
      spillEnd += blob.size();
    });
    if (jobFailed) {
      *error = "diffing failed (out of memory, or a file could not be read)";
      return Status::kIoError;
    }

    // Payload offsets in directory order; a rename guessed by name that came out larger
    // than the plain file is stored as an added file.
    uint64_t payload = 0;
    for (size_t i = 0, j = 0; i < planned.size(); ++i) {
      PatchRecord& r = planned[i].record;
      r.payloadOffset = 0;
      r.payloadSize = 0;
      if (r.kind != RecordKind::kAddFile && r.kind != RecordKind::kDeltaFile) continue;
      r.payloadOffset = payload;
      for (; j < jobs.size() && jobs[j].record == i; ++j) {
        r.payloadSize += jobs[j].spillSize;
        if (jobs[j].storedWon) {
          r.kind = RecordKind::kAddFile;
          r.source.clear();
          r.oldSize = 0;
          r.oldSha = Digest{};
        }
      }
      payload += r.payloadSize;
    }
    std::vector<PatchRecord> records;
    for (const Planned& p : planned) records.push_back(p.record);
    const std::string rawDirectory = EncodeDirectory(records);
    std::string directory;
    if (!Deflate(reinterpret_cast<const unsigned char*>(rawDirectory.data()), rawDirectory.size(), options.level,
                 &directory)) {
      *error = "out of memory";
      return Status::kOutOfMemory;
    }
    PatchHeader header;
    header.recordCount = static_cast<uint32_t>(records.size());
    header.directorySize = static_cast<uint32_t>(directory.size());
    header.directoryRawSize = static_cast<uint32_t>(rawDirectory.size());
    header.payloadSize = payload;
    if (rawDirectory.size() > kMaxDirectorySize) {
      *error = "too many files for one patch";
      return Status::kBadTree;
    }

    File out(partPath, "wb");
    Sha256 sha;
    bool ok = out.get() != nullptr;
    auto put = [&](const void* p, size_t n) {
      sha.Update(p, n);
      ok = ok && std::fwrite(p, 1, n, out.get()) == n;
    };
    const std::string head = EncodeHeader(header);
    put(head.data(), head.size());
    put(directory.data(), directory.size());
    std::vector<unsigned char> buf(kIoChunk);
    for (const Job& job : jobs) {
      for (uint64_t done = 0; ok && done < job.spillSize;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), job.spillSize - done));
        ok = spill.ReadAt(job.spillOffset + done, buf.data(), n);
        put(buf.data(), n);
        done += n;
      }
    }
    const Digest digest = sha.Finish();
    if (ok) ok = std::fwrite(digest.data(), 1, digest.size(), out.get()) == digest.size();
    ok = ok && std::fflush(out.get()) == 0;
    if (!ok) {
      *error = "cannot write '" + partPath + "'";
      return Status::kIoError;
    }
    std::error_code ec;
    std::filesystem::rename(partPath, output, ec);
    if (ec) {
      *error = "cannot rename the patch into place: " + ec.message();
      return Status::kIoError;
    }
    report->patchSize = header.FileSize();
    return Status::kOk;
  } catch (const std::bad_alloc&) {
    *error = "out of memory";
    return Status::kOutOfMemory;
  }
}

}  // namespace ixo::engine
