// What backs a page of this process, as /proc/self/maps says: tells memory that the fabric
// moved onto its shared files from memory left where the host mapped it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace sft {

// The path of the mapping that holds `p` ("" for anonymous memory, "<unmapped>" for none).
inline std::string mapping_backing(const void* p) {
  std::ifstream in("/proc/self/maps");
  const auto a = reinterpret_cast<std::uintptr_t>(p);
  for (std::string line; std::getline(in, line);) {
    unsigned long lo = 0, hi = 0;
    int pos = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx %*s %*s %*s %*s %n", &lo, &hi, &pos) < 2 || a < lo || a >= hi) continue;
    return pos > 0 ? line.substr(static_cast<std::size_t>(pos)) : std::string();
  }
  return "<unmapped>";
}

// Whether the fabric moved the page holding `p` onto one of its shared files.
inline bool moved_to_fabric(const void* p) { return mapping_backing(p).find("softfabric") != std::string::npos; }

}  // namespace sft
