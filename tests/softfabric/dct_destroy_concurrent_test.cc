// Destroying a DCT while threads of this process deliver into it: deliveries already inside the
// target end before its memory is reused, none starts after it, so nothing lands in the memory
// of the destroyed SRQ and CQs once they are reused. (The same between two processes:
// dct_destroy_two_process_test.cc; ThreadSanitizer cannot follow synchronisation through
// another process.)
#include <thread>

#include "tests/support/fabric_fixture.h"

namespace sft {
namespace {

constexpr int kRounds = 150;

TEST(DctDestroy, WhileThreadsOfThisProcessDeliverIntoIt) {
  Host a = open_host("mlx5_0");
  Host b = open_host("mlx5_1");
  ASSERT_TRUE(a.pd && b.pd);
  ChurningTarget target;
  ASSERT_TRUE(target.start(b));
  Senders senders(a, b.gid, b.port.lid, 4);
  ASSERT_TRUE(senders.ok());
  senders.start(target.cur.dctn());
  for (int round = 0; round < kRounds; ++round) {
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    ASSERT_TRUE(target.renew()) << round;
    senders.retarget(target.cur.dctn());
  }
  senders.stop();
  EXPECT_EQ(target.verify(), "ok");
  EXPECT_EQ(senders.hung(), 0);
  EXPECT_GT(senders.delivered(), 0);
  EXPECT_GT(target.received, 0);
}

}  // namespace
}  // namespace sft
