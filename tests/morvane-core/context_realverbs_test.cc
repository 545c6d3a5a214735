// Device discovery on the machine's own rdma-core, which here has no RDMA hardware.
#include "morvane-core/src/context.h"

#include <gtest/gtest.h>

#include <string>

namespace morvane_core {
namespace {

// Whether this machine's verbs library lists any device (then the test has nothing to say).
bool machine_lists_devices() {
  int count = 0;
  DeviceList list(verbs::api().get_device_list(&count));
  return list && count > 0;
}

TEST(ContextRealVerbs, OpenWithoutDevicesNamesRdmaCoreAndUverbs) {
  if (!verbs::api().ibverbs_loaded) GTEST_SKIP() << "libibverbs.so.1 is not installed";
  if (machine_lists_devices()) GTEST_SKIP() << "this machine has RDMA devices";
  const std::string text =
      "failed to open device: failed to get device list (is rdma-core installed? is ib_uverbs "
      "loaded?)";
  for (auto opener : {&DeviceContext::open, &DeviceContext::open_rocev2}) {
    auto r = opener("", 1, 0);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<ContextError::OpenDevice>());
    EXPECT_EQ(r.error().message(), text);
  }
  auto by_ip = DeviceContext::open_by_ip(IpAddr::v4({127, 0, 0, 1}));
  ASSERT_FALSE(by_ip.ok());
  EXPECT_EQ(by_ip.error().message(), text);
}

}  // namespace
}  // namespace morvane_core
