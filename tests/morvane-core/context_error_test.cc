// ContextError texts and the detail texts of the failing verbs calls.
#include "morvane-core/src/context_error.h"

#include <vector>

#include <gtest/gtest.h>

namespace {

using morvane_core::ContextError;
namespace detail = morvane_core::context_detail;

// Most kinds wrap a detail text in a prefix of their own, which is why the expected open failure
// says nearly the same thing twice. The details come from the same helpers that the table names,
// so both halves are checked together.
TEST(ContextErrorMessage, EveryKind) {
  struct Case {
    ContextError error;
    const char* message;
  };
  // Mind the argument order in the GID row: the error takes the index first and the port second,
  // while detail::query_gid takes the port first. Index 3 on port 1 is therefore {3, 1} but
  // query_gid(1, 3).
  const std::vector<Case> cases = {
      {ContextError::NoDevices{}, "no RDMA devices found (is ib_uverbs loaded? try: sudo modprobe ib_uverbs)"},
      {ContextError::DeviceNotFound{"mlx5_9", "mlx5_0, mlx5_1"},
       "device 'mlx5_9' not found (available: mlx5_0, mlx5_1)"},
      {ContextError::OpenDevice{std::string(detail::kOpenDevice)}, "failed to open device: failed to open device"},
      {ContextError::AllocPd{std::string(detail::kAllocPd)},
       "failed to allocate PD: failed to alloc protection domain"},
      {ContextError::QueryPort{2, detail::query_port(2)},
       "failed to query port 2: failed to query port (port_num=2) (is the port active?)"},
      {ContextError::QueryGid{3, 1, detail::query_gid(1, 3)},
       "failed to query GID index 3 on port 1: failed to query GID (port_num=1, gid_idex=3)"},
      {ContextError::CreateCq{std::string(detail::kCreateCq)},
       "failed to create CQ: failed to create completion queue"},
      {ContextError::RegisterMr{std::string(detail::kRegMr), 0x7f00dead0000, 4096},
       "failed to register memory region at 0x7f00dead0000 len 4096: failed to register memory "
       "region (for GPU memory, ensure nvidia_peermem is loaded)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.error.message(), c.message);
  }
}

// The install hint is added to the detail, not to the error kind, so an ordinary failure to open a
// device does not carry it.
TEST(ContextErrorMessage, DeviceListFailureNamesTheInstallation) {
  ContextError e{ContextError::OpenDevice{detail::with_install_hint(detail::kDeviceList)}};
  EXPECT_EQ(e.message(),
            "failed to open device: failed to get device list (is rdma-core installed? is "
            "ib_uverbs loaded?)");
}

// Each mismatch is written as device:port:index, and the caller joins several with a comma and a
// space. An unreadable interface is reported in brackets in place of the "on eth0" part.
TEST(ContextErrorMessage, OpenByIpDetails) {
  EXPECT_EQ(detail::gid_on_other_interface(
                "10.0.0.1", "eth1",
                detail::gid_mismatch("mlx5_0", 1, 3, "eth0") + ", " + detail::gid_mismatch_unreadable("mlx5_1", 1, 5)),
            "no RDMA device carries 10.0.0.1 on interface eth1: matching GIDs are mlx5_0:1:3 on "
            "eth0, mlx5_1:1:5 (which interface backs it is unreadable: is /sys mounted?)");
  // An empty interface means none was asked for and drops the "on interface" part from the text.
  EXPECT_EQ(detail::no_device_for_ip("fe80::1", ""),
            "no RDMA device found for IP fe80::1: no GID matches it and no device's network "
            "interface is configured with it");
  EXPECT_EQ(detail::no_device_for_ip("::ffff:10.0.0.1", "eth0"),
            "no RDMA device found for IP ::ffff:10.0.0.1 on interface eth0: no GID matches it and "
            "no device's network interface is configured with it");
}

}  // namespace
