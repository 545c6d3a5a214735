/*
 * Ties an anonymous mmap region to one owner: a move hands over address and length and empties the
 * source, so the region is unmapped once.
 */
#include "morvane-core/src/mapping.h"

#include <sys/mman.h>

#include <utility>

namespace morvane_core {

std::optional<Mapping> Mapping::map(std::size_t len, int extra_flags) {
  void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | extra_flags, -1, 0);
  if (p == MAP_FAILED) return std::nullopt;
  return Mapping(static_cast<std::uint8_t*>(p), len);
}

Mapping::Mapping(Mapping&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)), len_(std::exchange(other.len_, 0)) {}

Mapping& Mapping::operator=(Mapping&& other) noexcept {
  if (this != &other) {
    // The old region must go first, since overwriting base_ would lose its address.
    reset();
    base_ = std::exchange(other.base_, nullptr);
    len_ = std::exchange(other.len_, 0);
  }
  return *this;
}

Mapping::~Mapping() { reset(); }

void Mapping::reset() noexcept {
  if (base_ != nullptr) ::munmap(base_, len_);
  // Clearing the fields makes a repeated reset do nothing.
  base_ = nullptr;
  len_ = 0;
}

}  // namespace morvane_core
