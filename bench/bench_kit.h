// What the two-process benchmarks share: a monotonic clock in nanoseconds, a fatal exit that
// adds the library's last error, and whole-buffer transfers over their control socket.
#pragma once

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tavrin.h"

namespace bench_kit {

inline std::int64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// Prefixed with the program's own name, as each benchmark printed it.
[[noreturn]] inline void die(const std::string& what) {
  char text[512] = "";
  tavrin_last_error(text, sizeof text);
  std::fprintf(stderr, "%s: %s%s%s\n", program_invocation_short_name, what.c_str(), text[0] ? " -- " : "", text);
  std::_Exit(1);
}

inline void send_all(int fd, const void* buf, std::size_t len) {
  const auto* p = static_cast<const std::uint8_t*>(buf);
  while (len > 0) {
    const ssize_t n = send(fd, p, len, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("control channel send");
    p += n;
    len -= static_cast<std::size_t>(n);
  }
}

// Gives up after a minute without a byte: a peer that hangs ends the run instead of stalling it.
inline void recv_all(int fd, void* buf, std::size_t len) {
  auto* p = static_cast<std::uint8_t*>(buf);
  while (len > 0) {
    pollfd pfd{fd, POLLIN, 0};
    const int ready = poll(&pfd, 1, 60'000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) die("control channel timed out");
    const ssize_t n = recv(fd, p, len, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die("control channel closed");
    p += n;
    len -= static_cast<std::size_t>(n);
  }
}

}  // namespace bench_kit
