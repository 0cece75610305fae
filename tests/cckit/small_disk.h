// A tiny tmpfs that fills up after a few kilobytes: the full disk of the write-failure tests. Mounting needs
// root; without it the tests that need one skip.
#pragma once

#include "tests/rig/rig.h"

#include <string>
#include <sys/mount.h>
#include <sys/stat.h>

class SmallDisk {
 public:
  explicit SmallDisk(const std::string &size = "16k") : path_(dir_.file("disk")) {
    ::mkdir(path_.c_str(), 0700);
    mounted_ = ::mount("tmpfs", path_.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk &) = delete;
  SmallDisk &operator=(const SmallDisk &) = delete;
  bool mounted() const { return mounted_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  rig::TempDir dir_;
  std::string path_;
  bool mounted_ = false;
};
