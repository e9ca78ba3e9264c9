#include "diff/patch_builder.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <vector>

#include "diff/alternative_plan.h"
#include "diff/content_index.h"
#include "diff/stream_encoder.h"
#include "diff/suffix_diff.h"
#include "diff/tree_scan.h"
#include "exe/exe_stage.h"
#include "exe/image_layout.h"
#include "format/alternatives.h"
#include "format/client_path.h"
#include "format/delta_format.h"
#include "format/patch_format.h"
#include "native_file.h"

namespace ixo::engine {

namespace {

constexpr size_t kIoChunk = 1 << 20;

class File {
 public:
  File(const std::string& path, const char* mode) : f_(OpenFile(path, mode)) {}
  ~File() { Close(); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  std::FILE* get() const { return f_; }
  bool ReadAt(uint64_t offset, void* dst, size_t n) {
    return f_ && SeekFile(f_, offset) && std::fread(dst, 1, n, f_) == n;
  }
  // False when the buffered bytes cannot be written.
  bool Close() {
    const bool ok = !f_ || std::fclose(f_) == 0;
    f_ = nullptr;
    return ok;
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

// Hashes the file; on failure returns what went wrong, naming the file.
std::string HashTreeFile(TreeFile* f) {
  File in(f->nativePath, "rb");
  if (!in.get()) return "cannot read '" + f->nativePath + "': " + std::strerror(errno);
  // Most files are small: a buffer of a chunk for each would be mostly zeroing.
  std::vector<unsigned char> buf(static_cast<size_t>(std::min<uint64_t>(kIoChunk, f->size + 1)));
  Sha256 sha;
  uint64_t total = 0;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), in.get())) > 0) {
    sha.Update(buf.data(), n);
    total += n;
  }
  if (std::ferror(in.get())) return "cannot read '" + f->nativePath + "': " + std::strerror(errno);
  if (total != f->size) return "'" + f->nativePath + "' changed size while it was read";
  f->sha = sha.Finish();
  return "";
}

// The first failure of work spread over threads: its status and its text.
class FirstFailure {
 public:
  void Set(Status status, const std::string& text) {
    std::lock_guard<std::mutex> lock(lock_);
    if (status_ != Status::kOk) return;
    status_ = status;
    text_ = text;
  }
  bool failed() {
    std::lock_guard<std::mutex> lock(lock_);
    return status_ != Status::kOk;
  }
  Status Report(std::string* error) {
    *error = text_;
    return status_;
  }

 private:
  std::mutex lock_;
  Status status_ = Status::kOk;
  std::string text_;
};

// "what k of n": at most one line per percent, so a log gets a sign of life without a flood.
class StepCounter {
 public:
  StepCounter(size_t total, std::function<void(const std::string&)> say, std::string what)
      : total_(total), say_(std::move(say)), what_(std::move(what)) {}
  void Done() {
    std::lock_guard<std::mutex> lock(lock_);
    ++done_;
    const size_t percent = total_ ? done_ * 100 / total_ : 100;
    if (percent != shown_) {
      shown_ = percent;
      say_(what_ + " " + std::to_string(done_) + " of " + std::to_string(total_) + " (" + std::to_string(percent) +
           " %)");
    }
  }

 private:
  std::mutex lock_;
  size_t total_;
  size_t done_ = 0;
  size_t shown_ = 0;
  std::function<void(const std::string&)> say_;
  std::string what_;
};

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

// What the pieces of a file diffed in pieces wait for: its projection through the
// executable stage, when that is tried, and, when the old file is no larger than one
// window, the whole old file read once and indexed in parts for all of them (the last
// piece to finish frees it). Each task (the projection, the read, each part once the read
// is done) may run on its own thread, beside other jobs.
struct PieceGate {
  enum class Task { kProject, kRead, kPart };
  size_t record = 0;
  std::string projectedPath;  // not empty: the projection is tried, into this scratch file
  bool wholeOld = false;      // the pieces match against `parts` of `bytes`, the whole old file
  // Preparation tasks not handed out yet, and not finished yet.
  bool projectPending = false, readPending = false;
  bool projecting = false;  // handed out, not finished
  size_t partsHandedOut = 0;  // parts are handed out once `read`
  bool read = false;
  int unfinished = 0;
  std::vector<unsigned char> bytes;
  uint64_t partSize = 0;
  std::vector<std::unique_ptr<HashIndex>> parts;
  size_t piecesLeft = 0;

  // The next task to hand out, if any; marks it handed out. The projection reads the
  // whole old file the parts index, once it is read.
  std::optional<std::pair<Task, size_t>> Take() {
    if (readPending) {
      readPending = false;
      return std::make_pair(Task::kRead, size_t{0});
    }
    if (projectPending && (read || !wholeOld)) {
      projectPending = false;
      projecting = true;
      return std::make_pair(Task::kProject, size_t{0});
    }
    if (read && !projectPending && !projecting && partsHandedOut < parts.size()) {
      return std::make_pair(Task::kPart, partsHandedOut++);
    }
    return std::nullopt;
  }
};

// One piece of payload: new bytes [newBegin, newEnd) of a record's new file, matched
// against old bytes [oldBegin, oldEnd) of its source (none for an added file).
struct Job {
  size_t record = 0;
  uint64_t newBegin = 0, newEnd = 0, oldBegin = 0, oldEnd = 0;
  bool tryStored = false;  // a source guessed by name: keep the delta only if it is smaller
  bool tryExe = false;     // a whole delta of files under 4 GiB: the executable stage may help
  PieceGate* gate = nullptr;  // a piece of a file diffed in pieces that needs preparing
  int sampleBits = 0;         // of its old bytes' index (HashIndex)
  // Results: the piece's raw streams in the spill file.
  bool ok = false;
  bool storedWon = false;
  std::string exeSideData;  // not empty: the piece makes the projected new file
  uint64_t spillOffset = 0;
  uint64_t sizes[kStreamsPerBlock] = {};
};

// Consecutive jobs whose pieces share one block of solid streams.
struct Block {
  size_t firstJob = 0, endJob = 0;
  uint64_t spillOffset = 0, spillSize = 0;  // the coded block in the block spill file
};

// What a piece would cost on its own: its streams coded at a fast level.
uint64_t EstimatedSize(const RawStreams& s) {
  std::string coded;
  for (const std::string* raw : {&s.control, &s.runs, &s.bytes, &s.extra}) {
    if (!EncodeStream(*raw, 1u << 20, 1, &coded)) return UINT64_MAX;
  }
  return coded.size();
}

// A stream's slice [begin, end), coded as one part (stream_encoder.h).
struct StreamPart {
  int stream = 0;
  size_t begin = 0, end = 0;
};

// The parts a block's streams are coded in, longest first (the order they are handed to
// threads). LZMA2 codes a few MB/s on one core, so when one block is all the patch has, a
// stream longer than half of the block's raw bytes is cut there, and the two cores end
// together. The second part is primed with as many bytes before it as it holds (hashing
// them costs a fraction of coding them, so both cores still end about together): it
// matches into those, not further back. No part is cut shorter than kMinCutPart, and
// blocks among several (coded side by side already) are not cut. The cut depends on the
// data only, so the patch is the same on any number of cores.
std::vector<StreamPart> StreamParts(std::string* const raw[kStreamsPerBlock],
                                    const StreamPlan plans[kStreamsPerBlock], bool cut) {
  constexpr size_t kMinCutPart = 512u << 10;
  size_t total = 0;
  for (int i = 0; i < kStreamsPerBlock; ++i) total += raw[i]->size();
  const size_t half = total - total / 2;
  std::vector<StreamPart> work;
  for (int i = 0; i < kStreamsPerBlock; ++i) {
    if (plans[i].stored) continue;
    const size_t n = raw[i]->size();
    size_t begin = 0;
    if (cut && n > half && n - half >= kMinCutPart) {
      work.push_back({i, 0, half});
      begin = half;
    }
    work.push_back({i, begin, n});
  }
  std::stable_sort(work.begin(), work.end(),
                   [](const StreamPart& a, const StreamPart& b) { return a.end - a.begin > b.end - b.begin; });
  return work;
}

bool RunJob(const Planned& p, Job* job, RawStreams* out) {
  std::vector<unsigned char> oldBytes, newBytes;
  const std::string& newPath = p.projectedPath.empty() ? p.newFile->nativePath : p.projectedPath;
  if (!ReadRange(newPath, job->newBegin, job->newEnd - job->newBegin, &newBytes)) return false;
  if (job->gate && job->gate->wholeOld) {
    // Pieces have no executable or stored alternative of their own.
    const PieceGate& g = *job->gate;
    std::vector<PartedIndex::Part> parts;
    for (size_t k = 0; k < g.parts.size(); ++k) {
      if (!g.parts[k]) return false;  // its preparation failed and said why
      parts.push_back({g.parts[k].get(), static_cast<int64_t>(k * g.partSize)});
    }
    const PartedIndex index(g.bytes.data(), static_cast<int64_t>(g.bytes.size()), std::move(parts));
    DiffPiece(index, 0, newBytes.data(), newBytes.size(), out);
    return true;
  }
  if (p.oldFile && !ReadRange(p.oldFile->nativePath, job->oldBegin, job->oldEnd - job->oldBegin, &oldBytes)) {
    return false;
  }
  const HashIndex index(oldBytes.data(), oldBytes.size(), job->sampleBits);
  uint64_t size = UINT64_MAX;  // the estimate of what `out` holds, once known
  std::optional<ExeStagePlan> plan;
  if (job->tryExe) {
    plan = PlanExeStage(index.data(), static_cast<size_t>(index.size()), newBytes.data(), newBytes.size());
  }
  if (plan && plan->sure) {
    DiffPiece(index, job->oldBegin, plan->projected.data(), plan->projected.size(), out);
    job->exeSideData = std::move(plan->alignment);
  } else {
    DiffPiece(index, job->oldBegin, newBytes.data(), newBytes.size(), out);
  }
  if (plan && !plan->sure) {
    // The plan's estimate counts operands; the streams say what the byte diff makes of
    // them. The projected form stays only when it comes out smaller, side data included.
    RawStreams projected;
    DiffPiece(index, job->oldBegin, plan->projected.data(), plan->projected.size(), &projected);
    plan->projected = std::vector<unsigned char>();
    size = EstimatedSize(*out);
    const uint64_t projectedSize = EstimatedSize(projected);
    if (projectedSize != UINT64_MAX && projectedSize + plan->alignment.size() < size) {
      *out = std::move(projected);
      size = projectedSize + plan->alignment.size();
      job->exeSideData = std::move(plan->alignment);
    }
  }
  if (job->tryStored) {
    RawStreams stored;
    DiffPiece(OldIndex(), 0, newBytes.data(), newBytes.size(), &stored);
    if (size == UINT64_MAX) size = EstimatedSize(*out) + job->exeSideData.size();
    if (EstimatedSize(stored) < size) {
      *out = std::move(stored);
      job->storedWon = true;
      job->exeSideData.clear();
    }
  }
  return true;
}

// Runs run(job) for the jobs in `order` on `threads` threads, handed out in order. A piece
// whose gate is not open hands out its gate's preparation tasks instead (prepare(gate,
// task, part), which says whether the task succeeded); while other threads still prepare
// it, the jobs behind it go first. A failed read drops the gate's parts. The last piece of
// a gate to finish frees its old bytes and index.
template <typename Prepare, typename Run>
void RunPieces(const std::vector<size_t>& order, std::vector<Job>* jobs, unsigned threads, Prepare prepare, Run run) {
  std::mutex lock;
  std::condition_variable prepared;
  std::list<size_t> pending(order.begin(), order.end());
  auto worker = [&] {
    std::unique_lock<std::mutex> held(lock);
    while (!pending.empty()) {
      PieceGate* task = nullptr;
      std::optional<std::pair<PieceGate::Task, size_t>> what;
      auto it = pending.begin();
      for (; it != pending.end(); ++it) {
        PieceGate* g = (*jobs)[*it].gate;
        if (!g || g->unfinished == 0) break;
        if ((what = g->Take())) {
          task = g;
          break;
        }
      }
      if (task) {
        held.unlock();
        const bool ok = prepare(task, what->first, what->second);
        held.lock();
        --task->unfinished;
        if (what->first == PieceGate::Task::kProject) task->projecting = false;
        if (what->first == PieceGate::Task::kRead) {
          task->read = true;
          if (!ok) {
            task->unfinished -= static_cast<int>(task->parts.size());
            task->partsHandedOut = task->parts.size();
          }
        }
        prepared.notify_all();
        continue;
      }
      if (it == pending.end()) {
        prepared.wait(held);
        continue;
      }
      Job& job = (*jobs)[*it];
      pending.erase(it);
      held.unlock();
      run(job);
      held.lock();
      if (PieceGate* g = job.gate; g && --g->piecesLeft == 0) {
        g->parts.clear();
        g->bytes = std::vector<unsigned char>();
      }
    }
  };
  std::vector<std::thread> pool;
  for (unsigned t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (std::thread& t : pool) t.join();
}

// Blocks of consecutive pieces, each closed once its raw streams reach `limit` bytes.
std::vector<Block> GroupBlocks(const std::vector<Job>& jobs, uint64_t limit) {
  std::vector<Block> blocks;
  uint64_t size = limit;
  for (size_t j = 0; j < jobs.size(); ++j) {
    if (size >= limit) {
      blocks.push_back(Block{j, j});
      size = 0;
    }
    blocks.back().endJob = j + 1;
    for (uint64_t s : jobs[j].sizes) size += s;
  }
  return blocks;
}

bool OnePiece(const Planned& p, const DiffOptions& opt) {
  return p.newFile->size <= opt.wholeFileLimit && (!p.oldFile || p.oldFile->size <= opt.wholeFileLimit);
}

// A changed executable too large for one piece: decided on the whole pair and, when taken,
// projected into a file of its own (`path`) that its pieces read. `oldWhole`: the old file,
// already read, or null.
Status ProjectForPieces(Planned* p, const std::vector<unsigned char>* oldWhole, const std::string& path,
                        std::string* error) {
  std::vector<unsigned char> oldBytes, newBytes;
  // Most large files are data: the headers alone say so, before the files are read whole.
  if (!ReadRange(p->newFile->nativePath, 0, std::min<uint64_t>(p->newFile->size, kImageHeaderLimit), &newBytes)) {
    *error = "cannot read '" + p->record.path + "': " + std::strerror(errno);
    return Status::kIoError;
  }
  if (!ParseImage(newBytes.data(), newBytes.size(), p->newFile->size)) return Status::kOk;
  if (!oldWhole) {
    if (!ReadRange(p->oldFile->nativePath, 0, p->oldFile->size, &oldBytes)) {
      *error = "cannot read '" + p->record.source + "': " + std::strerror(errno);
      return Status::kIoError;
    }
    oldWhole = &oldBytes;
  }
  if (!ReadRange(p->newFile->nativePath, 0, p->newFile->size, &newBytes)) {
    *error = "cannot read '" + p->record.path + "': " + std::strerror(errno);
    return Status::kIoError;
  }
  std::optional<std::string> alignment = ProjectInPlace(oldWhole->data(), oldWhole->size(), &newBytes);
  if (!alignment) return Status::kOk;
  File out(path, "wb");
  if (!out.get() || std::fwrite(newBytes.data(), 1, newBytes.size(), out.get()) != newBytes.size() || !out.Close()) {
    *error = "cannot write '" + path + "': " + std::strerror(errno);
    return Status::kIoError;
  }
  p->projectedPath = path;
  p->record.flags |= kFlagTransform;
  p->record.transform = TransformKind::kExeProjection;
  p->record.transformData = std::move(*alignment);
  return Status::kOk;
}

// Added files that no name tied to an old file: the old file sharing the most sampled
// content becomes their source, tried against storing the file like a source guessed by
// name (one piece each).
Status FindSourcesByContent(const Tree& oldTree, const DiffOptions& opt, unsigned threads,
                            std::vector<Planned>* planned, std::string* error,
                            const std::function<void(const std::string&)>& say) {
  auto fits = [&](uint64_t size) { return size >= 64 && size <= opt.wholeFileLimit; };
  std::vector<size_t> wanted;
  for (size_t i = 0; i < planned->size(); ++i) {
    const Planned& p = (*planned)[i];
    if (p.record.kind == RecordKind::kAddFile && !p.record.Alternative() && fits(p.newFile->size)) wanted.push_back(i);
  }
  std::vector<const TreeFile*> olds;
  uint64_t oldBytes = 0;
  for (const auto& [key, f] : oldTree.files) {
    if (!fits(f.size)) continue;
    olds.push_back(&f);
    oldBytes += f.size;
  }
  if (wanted.empty() || olds.empty()) return Status::kOk;
  say("looking for the sources of " + std::to_string(wanted.size()) + " added files among " +
      std::to_string(olds.size()) + " old files");
  const unsigned bits = AnchorBits(oldBytes);
  FirstFailure failure;
  auto anchorsOf = [&](const TreeFile& f, const AnchorSet* only, std::vector<uint64_t>* out) {
    std::vector<unsigned char> bytes;
    if (!ReadRange(f.nativePath, 0, f.size, &bytes)) {
      failure.Set(Status::kIoError, "cannot read '" + f.nativePath + "': " + std::strerror(errno));
      return;
    }
    *out = ContentAnchors(bytes.data(), bytes.size(), bits, only);
  };
  // The added files' anchors first: the old files are then indexed by those alone.
  std::vector<std::vector<uint64_t>> wantedAnchors(wanted.size());
  ParallelFor(wanted.size(), threads,
              [&](size_t k) { anchorsOf(*(*planned)[wanted[k]].newFile, nullptr, &wantedAnchors[k]); });
  if (failure.failed()) return failure.Report(error);
  std::vector<uint64_t> all;
  for (const std::vector<uint64_t>& a : wantedAnchors) all.insert(all.end(), a.begin(), a.end());
  const AnchorSet lookedUp(all);
  all = {};
  std::vector<std::vector<uint64_t>> oldAnchors(olds.size());
  ParallelFor(olds.size(), threads, [&](size_t k) { anchorsOf(*olds[k], &lookedUp, &oldAnchors[k]); });
  if (failure.failed()) return failure.Report(error);
  const ContentIndex index(oldAnchors);
  oldAnchors = {};
  std::vector<const TreeFile*> found(wanted.size());
  for (size_t k = 0; k < wanted.size(); ++k) {
    const std::vector<uint64_t>& anchors = wantedAnchors[k];
    // A source worth trying holds a good share of the new file: a quarter of its anchors.
    if (const std::optional<uint32_t> best = index.Best(anchors, std::max<size_t>(2, anchors.size() / 4))) {
      found[k] = olds[*best];
    }
  }
  if (failure.failed()) return failure.Report(error);
  for (size_t k = 0; k < wanted.size(); ++k) {
    if (!found[k]) continue;
    Planned& p = (*planned)[wanted[k]];
    p.record.kind = RecordKind::kDeltaFile;
    p.record.source = found[k]->path;
    p.record.oldSize = found[k]->size;
    p.record.oldPrint = FingerprintOf(found[k]->sha);
    p.oldFile = found[k];
    p.byContent = true;
  }
  return Status::kOk;
}

void AddJobs(size_t index, const Planned& p, const DiffOptions& opt, std::vector<Job>* jobs,
             PieceGate* gate) {
  const uint64_t newSize = p.newFile->size;
  const uint64_t oldSize = p.oldFile ? p.oldFile->size : 0;
  if (newSize == 0) return;
  if (OnePiece(p, opt)) {
    Job j;
    j.record = index;
    j.newEnd = newSize;
    j.oldEnd = oldSize;
    j.tryStored = p.record.kind == RecordKind::kDeltaFile && FoldCase(p.record.source) != FoldCase(p.record.path);
    // Operands are 32-bit file offsets: the stage takes files under 4 GiB only.
    j.tryExe = opt.exeStage && p.record.kind == RecordKind::kDeltaFile && newSize <= UINT32_MAX &&
               oldSize <= UINT32_MAX;
    jobs->push_back(j);
    return;
  }
  const uint64_t step = std::max<uint64_t>(
      gate && gate->wholeOld ? std::min(opt.wholeOldPieceSize, opt.segmentSize) : opt.segmentSize, 1);
  for (uint64_t begin = 0; begin < newSize; begin += step) {
    Job j;
    j.record = index;
    j.newBegin = begin;
    j.newEnd = std::min(newSize, begin + step);
    j.sampleBits = opt.pieceSampleBits;
    if (gate) {
      j.gate = gate;
      ++gate->piecesLeft;
    }
    if (gate && gate->wholeOld) {
      j.oldEnd = oldSize;
    } else if (oldSize > 0) {
      // The old window sits at the same relative position, widened by the margin.
      const uint64_t center = static_cast<uint64_t>(static_cast<long double>(begin) * oldSize / newSize);
      j.oldBegin = center > opt.windowMargin ? center - opt.windowMargin : 0;
      j.oldEnd = std::min(oldSize, center + (j.newEnd - j.newBegin) + opt.windowMargin);
      if (j.oldBegin >= j.oldEnd) j.oldBegin = j.oldEnd > opt.windowMargin ? j.oldEnd - opt.windowMargin : 0;
    }
    jobs->push_back(j);
  }
}

}  // namespace

Status PlanFromOneBuild(const Tree& oldTree, const Tree& newTree, const DiffOptions& opt,
                        std::vector<Planned>* planned, BuildReport* report, std::string* error) {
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
  std::map<std::string, std::vector<const TreeFile*>> oldByName;
  for (const auto& [key, f] : oldTree.files) {
    oldBySha.emplace(f.sha, &f);
    if (!newTree.files.count(key)) removedByName.emplace(FoldCase(BaseName(f.path)), &f);
    if (f.size > 0) oldByName[FoldCase(BaseName(f.path))].push_back(&f);
  }
  // A new file's likeliest relative among the old files of its name (the same file in another
  // language, platform or version folder): the one nearest in size, the first path on a tie.
  auto relative = [&](const TreeFile& f) -> const TreeFile* {
    auto it = oldByName.find(FoldCase(BaseName(f.path)));
    if (it == oldByName.end()) return nullptr;
    const TreeFile* best = nullptr;
    uint64_t bestGap = UINT64_MAX;
    for (const TreeFile* o : it->second) {
      const uint64_t gap = o->size > f.size ? o->size - f.size : f.size - o->size;
      if (gap < bestGap) best = o, bestGap = gap;
    }
    return best;
  };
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
    r.newPrint = FingerprintOf(f.sha);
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
    } else if (const TreeFile* kin = relative(f); kin && f.size > 0 && f.size <= opt.wholeFileLimit &&
                                                  kin->size <= opt.wholeFileLimit) {
      // Kept only when the delta comes out smaller than the file stored (one piece: see AddJobs).
      source = kin;
      r.kind = RecordKind::kDeltaFile;
      ++report->added;
    } else {
      r.kind = RecordKind::kAddFile;
      ++report->added;
    }
    if (source) {
      r.oldSize = source->size;
      r.oldPrint = FingerprintOf(source->sha);
      if (r.kind != RecordKind::kSetAttributes) r.source = source->path;
      p.oldFile = source;
    }
    if (r.kind == RecordKind::kDeltaFile && (f.size == 0 || source->size == 0)) {
      r.kind = RecordKind::kAddFile;
      r.source.clear();
      r.oldSize = 0;
      r.oldPrint = Fingerprint{};
      p.oldFile = nullptr;
    }
    files.push_back(p);
  }
  for (const auto& [key, f] : oldTree.files) {
    if (newTree.files.count(key)) continue;
    Planned p;
    p.record.kind = RecordKind::kRemoveFile;
    p.record.path = f.path;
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

Status BuildPatch(const std::string& oldDir, const std::string& newDir, const std::string& output,
                  const DiffOptions& options, BuildReport* report, std::string* error,
                  const std::function<void(const std::string&)>& log) {
  return BuildPatchFromBuilds({oldDir}, newDir, output, options, report, error, log);
}

Status BuildPatchFromBuilds(const std::vector<std::string>& oldDirs, const std::string& newDir,
                            const std::string& output, const DiffOptions& options, BuildReport* report,
                            std::string* error, const std::function<void(const std::string&)>& log) {
  const auto start = std::chrono::steady_clock::now();
  auto say = [&](const std::string& line) {
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (log) log("[" + std::to_string(static_cast<int>(seconds * 1000)) + " ms] " + line);
  };
  const unsigned threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
  *report = BuildReport{};
  const std::string listProblem = OldBuildListProblem(oldDirs, options);
  if (!listProblem.empty()) {
    *error = listProblem;
    return Status::kBadTree;
  }
  try {
    std::vector<Tree> oldTrees(oldDirs.size());
    Tree newTree;
    for (size_t b = 0; b < oldDirs.size(); ++b) {
      if (!ScanTree(oldDirs[b], &oldTrees[b], error)) return Status::kBadTree;
    }
    if (!ScanTree(newDir, &newTree, error)) return Status::kBadTree;
    std::vector<TreeFile*> all;
    for (Tree& t : oldTrees) {
      for (auto& [key, f] : t.files) all.push_back(&f);
    }
    for (auto& [key, f] : newTree.files) all.push_back(&f);
    say("hashing " + std::to_string(all.size()) + " files");
    FirstFailure hashFailure;
    StepCounter hashed(all.size(), say, "hashed");
    ParallelFor(all.size(), threads, [&](size_t i) {
      const std::string problem = HashTreeFile(all[i]);
      if (!problem.empty()) hashFailure.Set(Status::kIoError, problem);
      hashed.Done();
    });
    if (hashFailure.failed()) return hashFailure.Report(error);

    std::vector<Planned> planned;
    // One old build without repair is planned as it always was: such a patch stays as small.
    const Status ps = oldTrees.size() == 1 && options.repairMaxSize == 0
                          ? PlanFromOneBuild(oldTrees[0], newTree, options, &planned, report, error)
                          : PlanAlternatives(oldTrees, newTree, options, &planned, report, error);
    if (ps != Status::kOk) return ps;
    if (oldTrees.size() == 1 && options.repairMaxSize == 0) {
      const Status fs = FindSourcesByContent(oldTrees[0], options, threads, &planned, error, say);
      if (fs != Status::kOk) return fs;
    }

    const std::string spillPath = output + ".spill";
    const std::string blockPath = output + ".blocks";
    const std::string partPath = output + ".partial";
    struct Cleanup {
      std::vector<std::string> paths;
      ~Cleanup() {
        for (const std::string& p : paths) RemoveFile(p);
      }
    } cleanup{{spillPath, blockPath, partPath}};

    // Files diffed in pieces: an executable goes through the stage as a whole before its
    // pieces, and an old file no larger than one window is indexed once for all of them.
    std::vector<std::unique_ptr<PieceGate>> gates;
    std::vector<size_t> pieced;
    std::vector<Job> jobs;
    for (size_t i = 0; i < planned.size(); ++i) {
      const Planned& p = planned[i];
      const RecordKind k = p.record.kind;
      if (k != RecordKind::kAddFile && k != RecordKind::kDeltaFile) continue;
      PieceGate* gate = nullptr;
      if (k == RecordKind::kDeltaFile && !OnePiece(p, options)) {
        auto g = std::make_unique<PieceGate>();
        g->record = i;
        if (options.exeStage && p.newFile->size <= std::min<uint64_t>(options.exeWholeLimit, UINT32_MAX) &&
            p.oldFile->size <= std::min<uint64_t>(options.exeWholeLimit, UINT32_MAX)) {
          pieced.push_back(i);
          g->projectedPath = output + ".projected" + std::to_string(pieced.size());
          cleanup.paths.push_back(g->projectedPath);
          g->projectPending = true;
          ++g->unfinished;
        }
        if (p.oldFile->size > 0 && p.oldFile->size <= options.segmentSize + 2 * options.windowMargin) {
          g->wholeOld = g->readPending = true;
          g->partSize = std::max<uint64_t>(options.indexPartSize, 1);
          g->parts.resize(static_cast<size_t>((p.oldFile->size + g->partSize - 1) / g->partSize));
          g->unfinished += 1 + static_cast<int>(g->parts.size());
        }
        if (g->unfinished > 0) {
          gate = g.get();
          gates.push_back(std::move(g));
        }
      }
      AddJobs(i, p, options, &jobs, gate);
    }
    if (!pieced.empty()) say("checking " + std::to_string(pieced.size()) + " large files for the executable stage");
    // Largest first for balance; the output order does not depend on it.
    std::vector<size_t> order(jobs.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto cost = [&](const Job& j) { return (j.newEnd - j.newBegin) + (j.oldEnd - j.oldBegin); };
    std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return cost(jobs[a]) > cost(jobs[b]); });
    File spill(spillPath, "w+b");
    File blockSpill(blockPath, "w+b");
    if (!spill.get() || !blockSpill.get()) {
      *error = "cannot create '" + (spill.get() ? blockPath : spillPath) + "': " + std::strerror(errno);
      return Status::kIoError;
    }
    say("diffing " + std::to_string(jobs.size()) + " pieces on " + std::to_string(threads) + " threads");
    std::mutex spillLock;
    uint64_t spillEnd = 0;
    FirstFailure jobFailure;
    StepCounter diffed(order.size(), say, "diffed pieces:");
    auto prepare = [&](PieceGate* g, PieceGate::Task task, size_t part) {
      Planned& p = planned[g->record];
      const bool projection = task == PieceGate::Task::kProject;
      try {
        if (projection) {
          if (jobFailure.failed()) return false;  // perhaps the old file's read
          std::string why;
          const Status s = ProjectForPieces(&p, g->wholeOld ? &g->bytes : nullptr, g->projectedPath, &why);
          if (s != Status::kOk) jobFailure.Set(s, why);
          return s == Status::kOk;
        }
        if (task == PieceGate::Task::kRead) {
          if (ReadRange(p.oldFile->nativePath, 0, p.oldFile->size, &g->bytes)) return true;
          jobFailure.Set(Status::kIoError, "cannot read '" + p.record.source + "': " + std::strerror(errno));
          return false;
        }
        const uint64_t begin = part * g->partSize;
        const uint64_t size = std::min<uint64_t>(g->partSize + kPartOverlap, g->bytes.size() - begin);
        g->parts[part] =
            std::make_unique<HashIndex>(g->bytes.data() + begin, static_cast<size_t>(size), options.pieceSampleBits);
        return true;
      } catch (const std::bad_alloc&) {
        jobFailure.Set(Status::kOutOfMemory, "out of memory while " + std::string(projection ? "aligning '" : "indexing '") +
                                                 (projection ? p.record.path : p.record.source) + "'");
        return false;
      }
    };
    RunPieces(order, &jobs, threads, prepare, [&](Job& job) {
      if (jobFailure.failed()) return;
      RawStreams raw;
      const PatchRecord& record = planned[job.record].record;
      try {
        job.ok = RunJob(planned[job.record], &job, &raw);
        if (!job.ok) {
          jobFailure.Set(Status::kIoError, "cannot read '" + record.path + "'" +
                                               (record.source.empty() ? "" : " or '" + record.source + "'") + ": " +
                                               std::strerror(errno));
        }
      } catch (const std::bad_alloc&) {
        job.ok = false;
        jobFailure.Set(Status::kOutOfMemory, "out of memory while diffing '" + record.path + "'");
      }
      if (!job.ok) return;
      std::lock_guard<std::mutex> lock(spillLock);
      job.spillOffset = spillEnd;
      int i = 0;
      for (const std::string* s : {&raw.control, &raw.runs, &raw.bytes, &raw.extra}) {
        job.sizes[i++] = s->size();
        if (!SeekFile(spill.get(), spillEnd) ||
            std::fwrite(s->data(), 1, s->size(), spill.get()) != s->size()) {
          jobFailure.Set(Status::kIoError, "cannot write '" + spillPath + "': " + std::strerror(errno));
        }
        spillEnd += s->size();
      }
      diffed.Done();
    });
    if (!jobFailure.failed() && std::fflush(spill.get()) != 0) {
      jobFailure.Set(Status::kIoError, "cannot write '" + spillPath + "': " + std::strerror(errno));
    }
    if (jobFailure.failed()) return jobFailure.Report(error);

    // Solid blocks in record order; each coded on its own, the blocks on all cores.
    std::vector<Block> blocks = GroupBlocks(jobs, options.blockSize);
    say("coding " + std::to_string(blocks.size()) + " blocks");
    uint64_t blockEnd = 0;
    std::atomic<bool> blockFailed{false};
    // Fewer blocks than threads: each block's four streams are coded side by side.
    const unsigned streamThreads = blocks.size() >= threads ? 1 : threads;
    ParallelFor(blocks.size(), threads, [&](size_t b) {
      Block& block = blocks[b];
      std::string coded;
      try {
        RawStreams raw;
        std::string* parts[kStreamsPerBlock] = {&raw.control, &raw.runs, &raw.bytes, &raw.extra};
        File in(spillPath, "rb");
        for (size_t j = block.firstJob; j < block.endJob; ++j) {
          uint64_t at = jobs[j].spillOffset;
          for (int i = 0; i < kStreamsPerBlock; ++i) {
            const size_t had = parts[i]->size();
            parts[i]->resize(had + static_cast<size_t>(jobs[j].sizes[i]));
            if (jobs[j].sizes[i] > 0 && !in.ReadAt(at, &(*parts[i])[had], static_cast<size_t>(jobs[j].sizes[i]))) {
              blockFailed = true;
              return;
            }
            at += jobs[j].sizes[i];
          }
        }
        PutVarint(&coded, block.endJob - block.firstJob);
        StreamPlan plans[kStreamsPerBlock];
        for (int i = 0; i < kStreamsPerBlock; ++i) plans[i] = PlanStream(*parts[i], kMaxDictionary[i]);
        const std::vector<StreamPart> work = StreamParts(parts, plans, blocks.size() == 1);
        std::vector<std::string> partCoded(work.size());
        ParallelFor(work.size(), streamThreads, [&](size_t k) {
          const StreamPart& w = work[k];
          try {
            const char* raw = parts[w.stream]->data();
            const size_t history = static_cast<size_t>(std::min<uint64_t>(
                {w.begin, w.end - w.begin, DictionarySize(plans[w.stream].dictionaryCode)}));
            if (!EncodeStreamPart(raw + w.begin, w.end - w.begin, plans[w.stream], options.level, &partCoded[k],
                                  raw + w.begin - history, history)) {
              blockFailed = true;
            }
          } catch (const std::bad_alloc&) {
            blockFailed = true;
          }
        });
        if (blockFailed) return;
        std::string streams[kStreamsPerBlock];
        for (int i = 0; i < kStreamsPerBlock; ++i) {
          std::vector<size_t> ofStream;  // the stream's parts in order
          for (size_t k = 0; k < work.size(); ++k) {
            if (work[k].stream == i) ofStream.push_back(k);
          }
          std::sort(ofStream.begin(), ofStream.end(), [&](size_t a, size_t b) { return work[a].begin < work[b].begin; });
          std::vector<std::string> inOrder;
          for (const size_t k : ofStream) inOrder.push_back(std::move(partCoded[k]));
          JoinStreamParts(*parts[i], plans[i], inOrder, &streams[i]);
        }
        for (const std::string& st : streams) PutVarint(&coded, st.size());
        for (const std::string& st : streams) coded += st;
      } catch (const std::bad_alloc&) {
        blockFailed = true;
        return;
      }
      std::lock_guard<std::mutex> lock(spillLock);
      block.spillOffset = blockEnd;
      block.spillSize = coded.size();
      if (!SeekFile(blockSpill.get(), blockEnd) ||
          std::fwrite(coded.data(), 1, coded.size(), blockSpill.get()) != coded.size()) {
        blockFailed = true;
      }
      blockEnd += coded.size();
    });
    if (blockFailed || std::fflush(blockSpill.get()) != 0) {
      *error = "coding the payload failed: out of memory, or '" + blockPath + "' could not be written: " +
               std::strerror(errno);
      return Status::kIoError;
    }

    // A rename guessed by name that came out larger than the plain file is stored as an
    // added file.
    for (const size_t i : pieced) report->projected += !planned[i].projectedPath.empty();
    for (const Job& job : jobs) {
      if (!job.exeSideData.empty()) {
        PatchRecord& r = planned[job.record].record;
        r.flags |= kFlagTransform;
        r.transform = TransformKind::kExeProjection;
        r.transformData = job.exeSideData;
        ++report->projected;
      }
      if (!job.storedWon) continue;
      PatchRecord& r = planned[job.record].record;
      r.kind = RecordKind::kAddFile;
      r.source.clear();
      r.oldSize = 0;
      r.oldPrint = Fingerprint{};
    }
    if (report->projected > 0) say(std::to_string(report->projected) + " executables diffed in projected form");
    for (const Planned& p : planned) report->byContent += p.byContent && p.record.kind == RecordKind::kDeltaFile;
    if (report->byContent > 0) say(std::to_string(report->byContent) + " added files diffed against an old file found by content");
    std::vector<PatchRecord> records;
    std::vector<Digest> newDigests;
    for (const Planned& p : planned) {
      // A group's new content counts once.
      if (p.record.HasNew() && (records.empty() || !ContinuesGroup(records.back(), p.record))) {
        newDigests.push_back(p.newFile->sha);
      }
      records.push_back(p.record);
    }
    const std::string rawDirectory = EncodeDirectoryPrelude(options.otherOldBuilds) + EncodeDirectory(records);
    if (rawDirectory.size() > kMaxDirectorySize) {
      *error = "too many files for one patch";
      return Status::kBadTree;
    }
    std::string directory;
    if (!EncodeStream(rawDirectory, kMaxDirectoryDictionary, options.level, &directory)) {
      *error = "out of memory";
      return Status::kOutOfMemory;
    }
    if (directory.size() > kMaxDirectorySize) {
      *error = "too many files for one patch";
      return Status::kBadTree;
    }
    PatchHeader header;
    header.recordCount = static_cast<uint32_t>(records.size());
    header.directorySize = static_cast<uint32_t>(directory.size());
    header.directoryRawSize = static_cast<uint32_t>(rawDirectory.size());
    header.blockCount = static_cast<uint32_t>(blocks.size());
    header.payloadSize = blockEnd;
    header.oldBuild = options.oldBuild;
    header.newBuild = options.newBuild;
    header.contentDigest = ContentDigest(newDigests);

    say("writing the patch");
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
    for (const Block& block : blocks) {
      for (uint64_t done = 0; ok && done < block.spillSize;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), block.spillSize - done));
        ok = blockSpill.ReadAt(block.spillOffset + done, buf.data(), n);
        put(buf.data(), n);
        done += n;
      }
    }
    const Digest digest = sha.Finish();
    if (ok) ok = std::fwrite(digest.data(), 1, digest.size(), out.get()) == digest.size();
    ok = ok && out.Close();
    if (!ok) {
      *error = "cannot write '" + partPath + "': " + std::strerror(errno);
      return Status::kIoError;
    }
    if (!RenameFile(partPath, output)) {
      *error = "cannot rename the patch into place: " + std::string(std::strerror(errno));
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
