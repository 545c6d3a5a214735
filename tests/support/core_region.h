// Anonymous pages registered with a device of the RDMA core, for tests that drive the core
// directly. A failed mapping or registration is a test failure; the region is then empty.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <utility>

#include <gtest/gtest.h>

#include "morvane-core/src/context.h"

namespace tavrin_test {

struct CoreRegion {
  CoreRegion(const morvane_core::DeviceContext& device, std::size_t n) : len(n) {
    void* p = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
      ADD_FAILURE() << "mmap failed";
      return;
    }
    bytes = static_cast<std::uint8_t*>(p);
    auto r = device.register_mr(p, len);
    if (!r.ok()) {
      ADD_FAILURE() << r.error().message();
      return;
    }
    mr = std::move(r).value();
  }
  ~CoreRegion() {
    mr.reset();  // deregistered before unmapped
    if (bytes) ::munmap(bytes, len);
  }
  CoreRegion(const CoreRegion&) = delete;
  CoreRegion& operator=(const CoreRegion&) = delete;

  std::uint64_t addr(std::size_t offset = 0) const { return reinterpret_cast<std::uint64_t>(bytes + offset); }

  std::size_t len;
  std::uint8_t* bytes = nullptr;
  morvane_core::MrRef mr;
};

}  // namespace tavrin_test
