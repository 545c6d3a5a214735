// Sysfs helpers of the old verbs API, answered from the emulated tree's paths.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "softfabric/src/fabric.h"

// The root of the fabric's own sysfs tree, where the devices' ibdev_path points.
SF_EXPORT const char* ibv_get_sysfs_path(void) {
  const std::string& root = sf::sysfs_root();
  return root.empty() ? "/sys" : root.c_str();
}

SF_EXPORT int ibv_read_sysfs_file(const char* dir, const char* file, char* buf, size_t size) {
  char path[4096];
  std::snprintf(path, sizeof(path), "%s/%s", dir, file);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  ssize_t n = read(fd, buf, size);
  close(fd);
  if (n <= 0) return -1;
  if (static_cast<size_t>(n) == size) --n;
  buf[n] = '\0';
  if (n > 0 && buf[n - 1] == '\n') buf[--n] = '\0';
  return static_cast<int>(n);
}
