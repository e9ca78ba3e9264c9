#include "sample_builds.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "native_file.h"

namespace fs = std::filesystem;

namespace ixo::tools {

namespace {

// splitmix64: a small, fast, well-mixed generator; the whole sample hangs on its seeds.
struct Rng {
  uint64_t state;
  explicit Rng(uint64_t seed) : state(seed) {}
  uint64_t Next() {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t Below(uint32_t n) { return static_cast<uint32_t>(Next() % n); }
};

using Bytes = std::vector<unsigned char>;

// One asset of a data pack. A new version of an asset keeps most of its bytes, as a
// re-exported model or texture does: a few spans change, some grow or shrink.
struct Asset {
  uint32_t id;
  uint32_t version;
  uint32_t size;
};

void AppendAsset(Bytes& out, const Asset& a) {
  const size_t start = out.size();
  out.resize(start + a.size);
  unsigned char* p = out.data() + start;
  Rng base(0xA55E7000ull + a.id);
  // Half of an asset is compressed-looking noise, half structured records (vertex-like
  // rows with small variations) that compress and diff the way real game data does.
  for (uint32_t i = 0; i < a.size;) {
    if ((i / 4096) % 2 == 0) {
      const uint64_t v = base.Next();
      for (int k = 0; k < 8 && i < a.size; ++k, ++i) p[i] = static_cast<unsigned char>(v >> (8 * k));
    } else {
      const uint32_t row = i / 16;
      const unsigned char rec[16] = {static_cast<unsigned char>(row), static_cast<unsigned char>(row >> 8), 0x3F, 0x80,
                                     static_cast<unsigned char>(a.id), 0, 0, 0x3F,
                                     static_cast<unsigned char>(row * 7), 0x41, 0, 0,
                                     0xFF, 0xFF, static_cast<unsigned char>(a.id >> 3), 0x01};
      for (int k = 0; k < 16 && i < a.size; ++k, ++i) p[i] = rec[k];
    }
  }
  // Each later version rewrites a few spans of the asset.
  for (uint32_t v = 1; v <= a.version; ++v) {
    Rng edit(0xED170000ull + a.id * 131 + v);
    const uint32_t spans = 1 + edit.Below(4);
    for (uint32_t s = 0; s < spans && a.size > 64; ++s) {
      const uint32_t at = edit.Below(a.size - 32);
      const uint32_t len = std::min<uint32_t>(1 + edit.Below(512), a.size - at);
      for (uint32_t k = 0; k < len; ++k) p[at + k] = static_cast<unsigned char>(edit.Next());
    }
  }
}

// The asset list of a pack in one build: each build from the last changes some assets,
// removes some, inserts new ones and moves a few to another place in the pack.
std::vector<Asset> PackAssets(uint32_t packId, uint32_t megabytes, int build) {
  Rng first(0x9AC00000ull + packId);
  std::vector<Asset> assets;
  uint64_t total = 0;
  uint32_t nextId = packId * 100000;
  while (total < static_cast<uint64_t>(megabytes) << 20) {
    const uint32_t size = 4096 + first.Below(256 * 1024);
    assets.push_back({nextId++, 0, size});
    total += size;
  }
  for (int b : kSampleBuilds) {
    if (b > build || b == kSampleBuilds.front()) continue;
    Rng step(0x57E90000ull + packId * 7919 + static_cast<uint64_t>(b));
    std::vector<Asset> next;
    std::vector<Asset> moved;
    for (Asset a : assets) {
      const uint32_t roll = step.Below(1000);
      if (roll < 30) continue;  // removed
      if (roll < 60) {
        moved.push_back(a);
        continue;
      }
      if (roll < 110) {
        ++a.version;
        a.size = std::max<uint32_t>(1024, a.size + step.Below(8192) - 4096);
      }
      next.push_back(a);
      if (step.Below(1000) < 40) next.push_back({nextId++ + static_cast<uint32_t>(b) * 1000, 0, 4096 + step.Below(128 * 1024)});
    }
    for (const Asset& a : moved) next.insert(next.begin() + step.Below(static_cast<uint32_t>(next.size()) + 1), a);
    assets.swap(next);
  }
  return assets;
}

Bytes MakePack(uint32_t packId, uint32_t megabytes, int build) {
  static const char kHeader[] = "IXOPACK1";
  Bytes out(kHeader, kHeader + 8);
  for (const Asset& a : PackAssets(packId, megabytes, build)) AppendAsset(out, a);
  return out;
}

// Text files: a base of numbered lines, with a few lines rewritten per build.
std::string MakeText(const char* topic, int lines, int build) {
  std::string text;
  for (int i = 0; i < lines; ++i) {
    const int changedIn = (i * 37 + 11) % 97 == 0 ? 1031 : (i * 53 + 5) % 89 == 0 ? 1040 : 0;
    const int shown = changedIn && build >= changedIn ? changedIn : 1022;
    text += std::string(topic) + " entry " + std::to_string(i) + " = value " + std::to_string(i * 31 % 1000) + " rev " +
            std::to_string(shown) + "\r\n";
  }
  return text;
}

bool WriteAll(const fs::path& path, const void* data, size_t size, std::string& error) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  if (!out) {
    error = "cannot write " + engine::PathToUtf8(path);
    return false;
  }
  return true;
}

bool WriteBytes(const fs::path& path, const Bytes& data, std::string& error) {
  return WriteAll(path, data.data(), data.size(), error);
}

bool WriteText(const fs::path& path, const std::string& text, std::string& error) {
  return WriteAll(path, text.data(), text.size(), error);
}

std::string WriteBuild(const SampleOptions& opt, const Bytes& clientExe, int build) {
  const fs::path root = engine::PathFromUtf8(opt.outDir) / std::to_string(build);
  std::error_code ec;
  if (fs::exists(root)) {
    // Read-only files from an earlier run must become writable before they can go.
    for (const auto& e : fs::recursive_directory_iterator(root, ec)) {
      fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add, ec);
    }
    fs::remove_all(root, ec);
  }
  std::string error;
  const uint32_t mb = opt.packMegabytes;

  // ixo.exe: the stand-in program plus a build stamp behind its image.
  const std::string stamp = "IXO client build " + std::to_string(build) + "\n";
  Bytes exe(clientExe.size() + stamp.size());
  std::copy(clientExe.begin(), clientExe.end(), exe.begin());
  std::copy(stamp.begin(), stamp.end(), exe.begin() + static_cast<std::ptrdiff_t>(clientExe.size()));
  bool ok = WriteBytes(root / "ixo.exe", exe, error);

  // tolm.dll: the marker the patcher looks for, a "code" file with small edits per build.
  ok = ok && WriteBytes(root / "tolm.dll", MakePack(1, 2, build), error);
  ok = ok && WriteText(root / "boot.ini",
                       "[client]\r\nname=IXO\r\nbuild=" + std::to_string(build) + "\r\nlanguage=en\r\n", error);
  ok = ok && WriteText(root / "script" / "compiled.code", MakeText("opcode", 20000 + (build - 1022) * 50, build), error);
  ok = ok && WriteBytes(root / "data" / "packs" / "world.pak", MakePack(2, mb, build), error);
  ok = ok && WriteBytes(root / "data" / "packs" / "sound.pak", MakePack(3, std::max<uint32_t>(1, mb / 2), build), error);
  ok = ok && WriteText(root / "config" / "settings.cfg", MakeText("setting", 400, build), error);

  // Maps: map02 goes in 1031, map06 comes, map03 moves into maps/legacy under a new name.
  for (int m = 1; m <= 6 && ok; ++m) {
    if (m == 2 && build >= 1031) continue;
    if (m == 6 && build < 1031) continue;
    fs::path path = root / "data" / "maps" / ("map0" + std::to_string(m) + ".dat");
    if (m == 3 && build >= 1031) path = root / "data" / "maps" / "legacy" / "map03_old.dat";
    ok = WriteBytes(path, MakePack(10 + static_cast<uint32_t>(m), 1, m == 3 ? 1022 : build), error);
  }
  // A file new in 1040, and one that 1040 drops.
  if (ok && build >= 1040) ok = WriteText(root / "data" / "events" / "winter.evt", MakeText("event", 3000, build), error);
  if (ok && build < 1040) ok = WriteText(root / "data" / "events" / "autumn.evt", MakeText("event", 2500, build), error);

  // The licence text is read-only in every build; its text changes in 1031.
  const fs::path licence = root / "licence.txt";
  ok = ok && WriteText(licence, build >= 1031 ? "IXO licence, revised for build 1031.\r\n" : "IXO licence.\r\n", error);
  if (!ok) return error;
  fs::permissions(licence, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read, ec);

  // The client's own folders: "cache" exists in every build; "mods" is an empty folder of 1031 only.
  fs::create_directories(root / "cache", ec);
  if (build == 1031) fs::create_directories(root / "mods", ec);
  if (ec) return "cannot create folders in " + engine::PathToUtf8(root) + ": " + ec.message();
  return "";
}

}  // namespace

std::string WriteSampleBuilds(const SampleOptions& options) {
  std::ifstream in(engine::PathFromUtf8(options.clientExe), std::ios::binary);
  if (!in) return "cannot read the client program " + options.clientExe;
  const Bytes clientExe((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (int build : kSampleBuilds) {
    std::printf("sample build %d ...\n", build);
    std::fflush(stdout);
    const std::string error = WriteBuild(options, clientExe, build);
    if (!error.empty()) return error;
  }
  return "";
}

}  // namespace ixo::tools

