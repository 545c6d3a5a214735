// DCB replies from the kernel: any bytes parse to nothing or to a setting in range; the
// attribute walk only ever returns a payload inside its input; the first input byte picks
// whether the rest is a whole reply or an IEEE attribute payload.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "morvane-core/src/dcb.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
void check_setting(const std::optional<morvane_core::LosslessSetting>& s) {
  if (s) check(s->dscp <= 63 && s->priority <= 7);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      check_setting(morvane_core::parse_ieee_get_reply(rest));
      break;
    case 1:
      check_setting(morvane_core::select_lossless_from_ieee(rest));
      break;
    default: {
      for (std::uint16_t type : {std::uint16_t{1}, std::uint16_t{2}, std::uint16_t{data[0]}}) {
        const auto payload = morvane_core::find_attr(rest, type);
        if (payload)
          check(payload->data() >= rest.data() && payload->data() + payload->size() <= rest.data() + rest.size());
      }
      break;
    }
  }
  return 0;
}
