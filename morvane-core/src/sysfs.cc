/*
 * Reads files, lists directories and tests paths under /sys. Each call first passes its path
 * through resolve, which swaps the /sys prefix for the root if one is set. The root is shared by
 * all threads and looked up anew each time, so a change affects later calls only.
 */
#include "morvane-core/src/sysfs.h"

#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <sstream>

namespace morvane_core::sysfs {

namespace {
std::mutex root_mutex;
std::string root;  // guarded by root_mutex; empty means the real /sys
}  // namespace

std::string resolve(std::string_view sys_path) {
  std::lock_guard<std::mutex> g(root_mutex);
  if (root.empty()) return std::string(sys_path);
  std::string_view rest = sys_path;
  // With root /tmp/t, /sys/class becomes /tmp/t/class.
  if (rest.substr(0, 4) == "/sys") rest.remove_prefix(4);
  return root + std::string(rest);
}

std::optional<std::string> read_file(std::string_view sys_path) {
  std::ifstream in(resolve(sys_path), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  // An empty file sets failbit on ss, not on in, so it yields an empty string rather than absent.
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

std::optional<std::vector<std::string>> list_dir(std::string_view sys_path) {
  DIR* d = opendir(resolve(sys_path).c_str());
  if (!d) return std::nullopt;
  std::vector<std::string> names;
  // The stream is this call's own: readdir's shared state is per stream.
  while (dirent* e = readdir(d)) {  // NOLINT(concurrency-mt-unsafe)
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  closedir(d);
  return names;
}

bool exists(std::string_view sys_path) {
  struct stat st;
  // stat follows symbolic links, so a dangling link counts as absent.
  return stat(resolve(sys_path).c_str(), &st) == 0;
}

bool is_dir(std::string_view sys_path) {
  struct stat st;
  return stat(resolve(sys_path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void set_root_for_testing(std::string r) {
  std::lock_guard<std::mutex> g(root_mutex);
  root = std::move(r);
}

}  // namespace morvane_core::sysfs
