// Every read of /sys goes through here, so tests can point the library at a fixture tree.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane_core::sysfs {

// The real path of `sys_path` (which begins with "/sys"), rebased onto the fixture root
// when a test has set one.
std::string resolve(std::string_view sys_path);

// Whole file contents, or absent when it cannot be read.
std::optional<std::string> read_file(std::string_view sys_path);

// Directory entry names in the order the file system returns them (without "." and
// ".."), or absent when the directory cannot be listed.
std::optional<std::vector<std::string>> list_dir(std::string_view sys_path);

bool exists(std::string_view sys_path);
bool is_dir(std::string_view sys_path);

// Test hook: rebase "/sys" onto `root` (empty restores the real /sys).
void set_root_for_testing(std::string root);

}  // namespace morvane_core::sysfs
