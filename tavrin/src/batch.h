// Batched writes: many operations per call, posted as chains of work requests per target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tavrin.h"
#include "tavrin/src/error.h"
#include "tavrin/src/nic.h"

namespace tavrin {

// The failure a batch reports: the lowest-index failed operation and why it failed.
struct BatchFailure {
  std::size_t index;
  TavError error;
};

// Refuses, before anything is taken or posted, an operation that no work request can carry
// or a target without key entries (null pointers and zero lengths are the caller's to
// check), then performs `ops` and sets the entry of `status` (empty, or one per operation,
// each TAVRIN_OP_NOT_ATTEMPTED on entry) of every operation attempted. Each distinct target
// takes the NIC `next_nic(context)` gives it (modulo the number of NICs). Absent when every
// operation completed.
std::optional<BatchFailure> write_batch(const NicList& nics, std::span<const tavrin_write_op> ops, bool notify,
                                        std::uint64_t dc_key, std::span<std::uint32_t> status,
                                        std::size_t (*next_nic)(void*), void* context);

}  // namespace tavrin
