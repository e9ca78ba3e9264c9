// A client folder with sentinel files all around it, for runs on bad input: whatever a run
// does, nothing outside the client folder may change.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "e2e_support.h"

namespace e2e {

// dir\client is a client of build 1022. Around it: files in the parent folder (among them
// the client's own file names), a "cache" folder beside it, and folders named like the
// client with a suffix ("client2", "client.bak", "client-old"), each a whole client.
class SentinelTree {
 public:
  SentinelTree();
  const TempDir& dir() const { return dir_; }
  std::string client() const { return dir_ / "client"; }

  // Takes the picture that Changes compares with; the patcher, once assembled, is part of it.
  void Seal();
  bool sealed() const { return !sealed_.empty(); }
  // Lists every file and folder outside the client folder that was added, removed or
  // changed since Seal; empty when none was.
  std::string Changes() const;

 private:
  struct Entry {
    bool folder = false;
    uint64_t size = 0;
    uint64_t hash = 0;
    DWORD attributes = 0;
    bool operator==(const Entry& o) const {
      return folder == o.folder && size == o.size && hash == o.hash && attributes == o.attributes;
    }
  };
  using Picture = std::map<std::string, Entry>;
  void Take(const std::string& relative, Picture* picture) const;
  Picture Snapshot() const;

  TempDir dir_;
  Picture sealed_;
};

// A test whose client (build 1022) lies in a sentinel tree. Its patchers stand beside the
// client folder, and from the first one assembled to the end of the test nothing outside
// the client folder may change.
class SentinelTest : public ::testing::Test {
 protected:
  void TearDown() override;

  std::string client() const { return tree_.client(); }
  std::string cache() const { return client() + "\\cache"; }

  // Assembles dir\ixopatch.exe from entries, after checking that nothing changed since the
  // patcher before (if any) was assembled, and takes the picture for the next check.
  std::string Patcher(const std::vector<ixo::ArchiveBlob>& entries);

  SentinelTree tree_;
};

}  // namespace e2e
