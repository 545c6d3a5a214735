// A fixture /sys in a fresh temporary directory, installed as the sysfs root for as long
// as the object lives and removed with it.
//
//   SysfsTree sys;
//   sys.write("class/infiniband/mlx5_0/ports/1/lid", "0x1a\n");
//   sys.mkdir("class/infiniband/mlx5_0/ports/2");
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "morvane-core/src/sysfs.h"

namespace tavrin_test {

class SysfsTree {
 public:
  SysfsTree() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sysfs-tree-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed for " << tmpl;
    root_ = tmpl;
    morvane_core::sysfs::set_root_for_testing(root_.string());
  }
  ~SysfsTree() {
    morvane_core::sysfs::set_root_for_testing("");
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  SysfsTree(const SysfsTree&) = delete;
  SysfsTree& operator=(const SysfsTree&) = delete;

  // `rel` is relative to /sys, e.g. "devices/system/node/node0/cpulist".
  void write(std::string_view rel, std::string_view content) const {
    std::filesystem::path p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    if (!out) ADD_FAILURE() << "cannot write " << p;
  }
  void mkdir(std::string_view rel) const { std::filesystem::create_directories(root_ / rel); }
  void remove(std::string_view rel) const { std::filesystem::remove_all(root_ / rel); }
  std::filesystem::path path(std::string_view rel) const { return root_ / rel; }

 private:
  std::filesystem::path root_;
};

}  // namespace tavrin_test
