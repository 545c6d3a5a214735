// A peer process killed with SIGKILL while it and the survivor write to each other (notified
// one-shot writes and streams): the survivor's writes, stream chunks and completion notices
// to it fail within bounded time with a text that says why, its other peer keeps working,
// and shutdown leaves no fabric object behind.
//
// The peer is this test executable started again with TAVRIN_KILLED_PEER_FD naming its end
// of a socket pair; main() then runs peer_main(), which never returns, instead of the tests.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "softfabric/include/softfabric.h"
#include "tavrin.h"
#include "tests/support/node_fixture.h"
#include "tests/support/wait.h"

namespace {

using tavrin_test::last_error_text;
using testing::HasSubstr;
using testing::StartsWith;

constexpr char kFdEnv[] = "TAVRIN_KILLED_PEER_FD";
constexpr std::size_t kRegion = 1 << 20;

// What each side tells the other: its NIC and a buffer to write into.
struct Card {
  tavrin_peer_nic nic;
  tavrin_buffer_desc desc;
};

bool send_all(int fd, const void* p, std::size_t n) {
  return ::send(fd, p, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}
bool recv_all(int fd, void* p, std::size_t n) { return ::recv(fd, p, n, MSG_WAITALL) == static_cast<ssize_t>(n); }

tavrin_config survivor_config() {
  return tavrin_test::config_with([](tavrin_config& c) {
    c.dci_count = 4;
    c.recv_slot_count = 256;
    c.credit_grant_batch = 16;
    c.initial_peer_credits = 64;
    c.completion_timeout_ms = 2000;
    c.credit_timeout_ms = 2000;
  });
}

// The peer: a node on mlx5_1 that writes into the survivor's buffer for ever, alternating
// notified one-shot writes and streams of notified and plain chunks.
[[noreturn]] void peer_main(int fd) {
  alarm(300);  // never outlives a test that lost track of it (CTest's limit)
  const tavrin_config config = survivor_config();
  tavrin_test::NodePtr node = tavrin_test::make_node({"mlx5_1"}, &config);
  if (node == nullptr) _exit(2);
  Card mine{};
  mine.nic = tavrin_test::peer_nics(node.get()).at(0);
  tavrin_buffer_desc* desc = tavrin_allocate_buffer(node.get(), kRegion);
  if (desc == nullptr) _exit(3);
  mine.desc = *desc;
  Card theirs{};
  if (!send_all(fd, &mine, sizeof mine) || !recv_all(fd, &theirs, sizeof theirs)) _exit(4);
  tavrin_register_peer(node.get(), "survivor", &theirs.nic, 1);
  tavrin_start_event_loops(node.get());
  const char ready = 'r';
  if (!send_all(fd, &ready, 1)) _exit(5);
  std::vector<char> src(4096, 'p');
  for (std::uint64_t round = 0;; ++round) {
    const std::uint64_t offset = (round * 8192) % (kRegion - 8192);
    (void)tavrin_write_one(node.get(), &theirs.desc, src.data(), src.size(), offset, 1);
    tavrin_write_stream* s = tavrin_write_begin(node.get(), "peer", &theirs.desc);
    if (s == nullptr) continue;
    for (int chunk = 0; chunk < 4; ++chunk) {
      (void)tavrin_write_chunk(node.get(), s, src.data(), 1024, offset + 4096 + chunk * 1024, chunk % 2);
    }
    tavrin_write_end(s);
  }
}

// The survivor's host acknowledges every notified write from its callback, as hosts do: the
// peer's credits come back in proportion to what was acknowledged.
std::atomic<int> g_received{0};
std::atomic<tavrin_node*> g_survivor{nullptr};
void acknowledge(std::uint32_t imm, std::size_t) {
  g_received.fetch_add(1, std::memory_order_relaxed);
  (void)tavrin_send_completion(g_survivor.load(), "peer", imm, 0);
}

// The peer process, killed and reaped when the test leaves early.
struct Child {
  pid_t pid = -1;
  ~Child() {
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

using Live = std::array<long, SF_OBJ_COUNT>;
Live live_objects() {
  Live counts{};
  for (int k = 0; k < SF_OBJ_COUNT; ++k) counts[k] = sf_live_objects(static_cast<sf_obj>(k));
  return counts;
}

template <class F>
std::chrono::milliseconds timed(F fn) {
  const auto start = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(KilledPeer, SurvivorFailsFastTowardsItAndWorksOnWithOthers) {
  const Live before = live_objects();
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Child child;
  child.pid = ::fork();
  const pid_t pid = child.pid;
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(pair[0]);
    const int fd = ::dup(pair[1]);  // without close-on-exec
    const std::string value = std::to_string(fd);
    ::setenv(kFdEnv, value.c_str(), 1);
    ::execl("/proc/self/exe", "killed_peer", static_cast<char*>(nullptr));
    _exit(127);
  }
  ::close(pair[1]);
  const int fd = pair[0];

  const tavrin_config config = survivor_config();
  tavrin_test::NodePtr survivor_node = tavrin_test::make_node({"mlx5_0"}, &config);
  tavrin_test::NodePtr other_node = tavrin_test::make_node({"mlx5_1"}, &config);
  ASSERT_TRUE(survivor_node && other_node) << last_error_text();
  tavrin_node* survivor = survivor_node.get();
  tavrin_node* other = other_node.get();
  g_survivor = survivor;
  tavrin_buffer_desc* mine = tavrin_allocate_buffer(survivor, kRegion);
  tavrin_buffer_desc* others = tavrin_allocate_buffer(other, kRegion);
  ASSERT_TRUE(mine && others) << last_error_text();
  tavrin_test::register_peer(survivor, "other", other);
  tavrin_test::register_peer(other, "survivor", survivor);

  Card theirs{};
  Card card{tavrin_test::peer_nics(survivor).at(0), *mine};
  ASSERT_TRUE(recv_all(fd, &theirs, sizeof theirs)) << "the peer did not start";
  ASSERT_TRUE(send_all(fd, &card, sizeof card));
  tavrin_register_peer(survivor, "peer", &theirs.nic, 1);
  tavrin_set_receive_callback(survivor, acknowledge);
  tavrin_start_event_loops(survivor);
  tavrin_start_event_loops(other);
  char ready = 0;
  ASSERT_TRUE(recv_all(fd, &ready, 1));

  // Both directions busy: the peer writes (its loop), the survivor writes back and keeps a
  // stream to it open across the kill.
  std::vector<char> src(4096, 's');
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(tavrin_write_one(survivor, &theirs.desc, src.data(), src.size(), 0, 1), 0) << last_error_text();
  }
  tavrin_write_stream* stream = tavrin_write_begin(survivor, "to the peer", &theirs.desc);
  ASSERT_NE(stream, nullptr) << last_error_text();
  ASSERT_EQ(tavrin_write_chunk(survivor, stream, src.data(), 512, 0, 1), 0) << last_error_text();
  // A loaded machine slows the peer's writes down; only writes that stop arriving fail.
  ASSERT_TRUE(tavrin_test::eventually_while_moving([] { return g_received.load() >= 200; },
                                                   [] { return g_received.load(); }))
      << "the peer's notified writes stopped arriving after " << g_received.load();

  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int wstatus = 0;
  ASSERT_EQ(::waitpid(pid, &wstatus, 0), pid);
  child.pid = -1;
  ASSERT_TRUE(WIFSIGNALED(wstatus) && WTERMSIG(wstatus) == SIGKILL);
  ::close(fd);

  // Towards the dead peer: each kind of call fails, soon, saying why.
  const auto bound = std::chrono::milliseconds(config.completion_timeout_ms * (config.max_write_retries + 2));
  struct Case {
    const char* name;
    std::function<int32_t()> call;
  };
  const Case cases[] = {
      {"tavrin_write_one", [&] { return tavrin_write_one(survivor, &theirs.desc, src.data(), 256, 0, 1); }},
      {"tavrin_write_one", [&] { return tavrin_write_one(survivor, &theirs.desc, src.data(), 256, 0, 0); }},
      {"tavrin_write_chunk", [&] { return tavrin_write_chunk(survivor, stream, src.data(), 256, 512, 1); }},
      {"tavrin_send_completion", [&] { return tavrin_send_completion(survivor, "peer", 7, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int32_t result = 0;
    const auto took = timed([&] { result = c.call(); });
    EXPECT_EQ(result, -1);
    EXPECT_LT(took, bound);
    EXPECT_THAT(last_error_text(), StartsWith(std::string(c.name) + " failed: transport error: "));
    EXPECT_THAT(last_error_text(), HasSubstr("IBV_WC_RETRY_EXC_ERR"));
    RecordProperty(std::string(c.name) + "_ms_" + std::to_string(&c - cases), static_cast<int>(took.count()));
  }
  tavrin_write_end(stream);

  // The other peer is unaffected, both ways.
  for (int i = 0; i < 50; ++i) {
    src[0] = static_cast<char>('a' + i % 26);
    ASSERT_EQ(tavrin_write_one(survivor, others, src.data(), src.size(), i * 4096, 1), 0) << last_error_text();
    EXPECT_EQ(reinterpret_cast<const char*>(others->addr)[i * 4096], src[0]);
  }
  ASSERT_EQ(tavrin_write_one(other, mine, src.data(), 64, 0, 0), 0) << last_error_text();
  EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(mine->addr), src.data(), 64), 0);

  const auto shutdown_took = timed([&] {
    survivor_node.reset();
    other_node.reset();
  });
  EXPECT_LT(shutdown_took, std::chrono::seconds(5));
  EXPECT_EQ(live_objects(), before);
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* fd = std::getenv(kFdEnv)) peer_main(std::atoi(fd));
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
