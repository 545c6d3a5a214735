// The frame every export runs in: plain-argument checks (done by the export itself, before
// anything here), the handle check (handles.h), the catch-all barrier, the conversion of a
// TavError into the thread's last-error text, and the failure value of each result type.
//
//   extern "C" uint32_t tavrin_nic_count(tavrin_node* node) {
//     return with_handle<TavNode>(Export{"tavrin_nic_count"}, node, kNodeMagic,
//                                 [](TavNode& n) { return n.nic_count(); });
//   }
//
// A body returns the export's result type, or, for the exports in `exports` below,
// Result<that type, TavError>; the frame turns the error into the last-error text.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "morvane-core/src/result.h"
#include "tavrin/src/error.h"
#include "tavrin/src/handles.h"

namespace tavrin {

// The calling thread's last-error text (empty until the first recorded error).
const std::string& last_error();

// The kind of the failure behind last_error() (TAVRIN_ERROR_NONE until the first one).
tavrin_error_code last_error_code();

// Stores `text` and its kind `code` as the calling thread's last error, after emitting the
// text as a debug record and, when TAVRIN_DEBUG is on, echoing it to standard error.
void record_error(std::string text, tavrin_error_code code);

// An export whose body yields no TavError.
struct Export {
  const char* name;
};

// One of the exports that turn a TavError into the last-error text, with its prefix
// template filled with the error's message.
struct RecordingExport {
  const char* name;
  std::string (*prefix)(std::string_view message);
};

namespace exports {
#define TAVRIN_RECORDING_EXPORT(id, export_name) \
  inline constexpr RecordingExport id{           \
      export_name, [](std::string_view message) { return fmt::format(export_name " failed: {}", message); }};
TAVRIN_RECORDING_EXPORT(init, "tavrin_init")
TAVRIN_RECORDING_EXPORT(allocate_buffer, "tavrin_allocate_buffer")
TAVRIN_RECORDING_EXPORT(register_buffer, "tavrin_register_buffer")
TAVRIN_RECORDING_EXPORT(init_buffer_pool, "tavrin_init_buffer_pool")
TAVRIN_RECORDING_EXPORT(create_send_pool, "tavrin_create_send_pool")
TAVRIN_RECORDING_EXPORT(register_send_region, "tavrin_register_send_region")
TAVRIN_RECORDING_EXPORT(register_send_region_on_nic, "tavrin_register_send_region_on_nic")
TAVRIN_RECORDING_EXPORT(send_completion, "tavrin_send_completion")
TAVRIN_RECORDING_EXPORT(write_one, "tavrin_write_one")
TAVRIN_RECORDING_EXPORT(write_one_on_nic, "tavrin_write_one_on_nic")
TAVRIN_RECORDING_EXPORT(write_begin, "tavrin_write_begin")
TAVRIN_RECORDING_EXPORT(write_chunk, "tavrin_write_chunk")
TAVRIN_RECORDING_EXPORT(write_batch, "tavrin_write_batch")
#undef TAVRIN_RECORDING_EXPORT
}  // namespace exports

// What an export returns on any failure: NULL for pointers, -1 for signed results (int32_t
// statuses, int64_t keys, the NUMA node), 0 for unsigned ones (ids, counts, DCT numbers,
// LIDs, lengths); void returns.
template <class R>
constexpr R failure_value() {
  if constexpr (std::is_void_v<R>) {
    return;
  } else if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else {
    static_assert(std::is_integral_v<R>, "exports return pointers, integers or void");
    if constexpr (std::is_signed_v<R>) {
      return R(-1);
    } else {
      return R(0);
    }
  }
}

namespace frame_detail {
// The bad-handle record: the word found is the kind of the live handle passed (0 when it
// names no live handle).
void record_bad_handle(const char* export_name, std::uint64_t handle, std::uint64_t expected);
void record_panic() noexcept;

template <class X>
struct BodyResult {
  using type = X;
  static constexpr bool is_result = false;
};
template <class T>
struct BodyResult<Result<T>> {
  using type = T;
  static constexpr bool is_result = true;
};
template <class B, class... Args>
using body_result_t = BodyResult<std::decay_t<std::invoke_result_t<B, Args...>>>;
}  // namespace frame_detail

// The object behind `ptr` when it is a live handle of the kind `expected_magic` names.
// A NULL handle gives NULL silently; a released handle, one of another kind or anything else
// gives NULL and a debug record naming the export. Nothing is read through the pointer.
template <class T, class H>
T* checked(H* ptr, const char* export_name, std::uint64_t expected_magic) {
  if (ptr == nullptr) return nullptr;
  void* object = handles::find(handles::value_of(ptr), expected_magic);
  if (object == nullptr) {
    frame_detail::record_bad_handle(export_name, handles::value_of(ptr), expected_magic);
    return nullptr;
  }
  return static_cast<T*>(object);
}

// A new handle of kind `magic` for `object`, which the handle owns from now on (until
// `checked_release` gives it back).
template <class P, class T>
P* issue_handle(std::uint64_t magic, std::unique_ptr<T> object) {
  P* handle = handles::as_pointer<P>(handles::insert(magic, object.get()));
  object.release();
  return handle;
}

// Releases a live handle of kind `expected_magic` and returns its object, which the caller
// now owns; otherwise as `checked`.
template <class T, class H>
T* checked_release(H* ptr, const char* export_name, std::uint64_t expected_magic) {
  if (ptr == nullptr) return nullptr;
  void* object = handles::release(handles::value_of(ptr), expected_magic);
  if (object == nullptr) {
    frame_detail::record_bad_handle(export_name, handles::value_of(ptr), expected_magic);
    return nullptr;
  }
  return static_cast<T*>(object);
}

// Runs `body` inside the barrier: whatever it throws becomes R's failure value and the
// debug record "tavrin FFI panic caught at boundary"; the last-error text is not touched.
template <class R, class Body>
R guarded(const Export&, Body&& body) noexcept {
  static_assert(!frame_detail::body_result_t<Body>::is_result,
                "only the exports in tavrin::exports may yield a TavError");
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    frame_detail::record_panic();
    return failure_value<R>();
  }
}

// As above, for a body that may also yield a TavError: its message, in the export's prefix
// template, becomes the last-error text, and the export returns its failure value.
template <class R, class Body>
R guarded(const RecordingExport& e, Body&& body) noexcept {
  try {
    if constexpr (frame_detail::body_result_t<Body>::is_result) {
      auto result = std::forward<Body>(body)();
      if (!result.ok()) {
        record_error(e.prefix(result.error().message()), result.error().code());
        return failure_value<R>();
      }
      if constexpr (!std::is_void_v<R>) return std::move(result).value();
    } else {
      return std::forward<Body>(body)();
    }
  } catch (...) {
    frame_detail::record_panic();
    return failure_value<R>();
  }
}

// Handle check, then `body(T&)` inside the barrier. The result type is the body's (or the
// value type of its Result).
template <class T, class E, class H, class Body, class R = typename frame_detail::body_result_t<Body, T&>::type>
R with_handle(const E& e, H* handle, std::uint64_t magic, Body&& body) noexcept {
  return guarded<R>(e, [&]() -> std::invoke_result_t<Body, T&> {
    T* object = checked<T>(handle, e.name, magic);
    if (object == nullptr) return failure_value<R>();
    return body(*object);
  });
}

// Two handles (a node, then a write stream), checked in that order, then `body(T&, U&)`.
template <class T, class U, class E, class H1, class H2, class Body,
          class R = typename frame_detail::body_result_t<Body, T&, U&>::type>
R with_handles(const E& e, H1* first, std::uint64_t first_magic, H2* second, std::uint64_t second_magic,
               Body&& body) noexcept {
  return guarded<R>(e, [&]() -> std::invoke_result_t<Body, T&, U&> {
    T* a = checked<T>(first, e.name, first_magic);
    if (a == nullptr) return failure_value<R>();
    U* b = checked<U>(second, e.name, second_magic);
    if (b == nullptr) return failure_value<R>();
    return body(*a, *b);
  });
}

}  // namespace tavrin
