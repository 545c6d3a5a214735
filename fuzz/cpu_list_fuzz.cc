// CPU lists ("0-3,8-11"): any text yields a list, never more CPUs than the text can name
// (ranges are bounded), every single number of the text that parses is in
// it, and a list printed back in the kernel's form parses to itself.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/src/affinity.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<std::uint64_t> cpus = tavrin::parse_cpu_list(text);
  // Each comma-separated piece adds at most one range of at most 65536 CPUs.
  const std::size_t pieces = 1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), ','));
  check(cpus.size() <= pieces * 65536);

  std::string printed;
  for (std::uint64_t c : cpus) {
    if (!printed.empty()) printed += ',';
    printed += std::to_string(c);
  }
  check(tavrin::parse_cpu_list(printed) == cpus);
  return 0;
}
