// The server's side connection as a hostile or outdated peer sees it: bytes written on its
// TCP port from this test. Whatever arrives, the server answers with a one-line refusal,
// closes the connection and exits 1; it never crashes, never lends more than the tool's
// limits, and the DC access key never leaves it.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tools/perf_kit.h"
#include "tools/common/config_fields.h"
#include "tools/perf/handshake.h"
#include "tools/perf/protocol.h"

namespace tavrin_test {
namespace {

using namespace tavrin_perf;

// A TCP connection to 127.0.0.1 that keeps every byte it received.
class RawPeer {
 public:
  // The port text must not be empty, since std::stoul throws on it; the tests assert that first. A
  // failed connect is recorded but does not end the test, so the later reads fail as well.
  explicit RawPeer(const std::string& port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(std::stoul(port)));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ADD_FAILURE() << "connect: " << errno;
  }
  // The destructor closes the descriptor, so a copy would close it twice.
  RawPeer(const RawPeer&) = delete;
  RawPeer& operator=(const RawPeer&) = delete;
  ~RawPeer() { ::close(fd_); }

  template <typename T>
  void send(const T& record) {
    // The record goes out as it lies in memory, so T has to be a plain struct laid out as the
    // server reads it. MSG_NOSIGNAL turns a write to a closed connection into an error instead of
    // a SIGPIPE that would end the test program.
    ASSERT_EQ(::send(fd_, &record, sizeof record, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof record));
  }

  // Reads exactly one record; false when the connection ends first or nothing comes in 30 s.
  template <typename T>
  bool receive(T* record) {
    auto* p = reinterpret_cast<char*>(record);
    // TCP may hand over a record in pieces, so the loop gathers them. It asks only for the missing
    // bytes, which leaves the next record in the socket.
    for (std::size_t got = 0; got < sizeof(T);) {
      const ssize_t n = read_some(p + got, sizeof(T) - got);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Whether the server closed the connection (after whatever it still had to say).
  bool closed() {
    char c;
    // Only an orderly end gives 0. A byte still unread gives 1, a timeout or a reset -1, so the
    // expected records have to be received before this call.
    return read_some(&c, 1) == 0;
  }

  const std::string& received() const { return received_; }

 private:
  // Both receive and closed read through here, so received_ holds everything taken from the
  // server, which the search for the key relies on. The 30 s apply to each wait, not to a whole
  // record.
  ssize_t read_some(char* p, std::size_t len) {
    pollfd pfd{fd_, POLLIN, 0};
    if (::poll(&pfd, 1, 30000) != 1) return -1;
    const ssize_t n = ::recv(fd_, p, len, 0);
    if (n > 0) received_.append(p, static_cast<std::size_t>(n));
    return n;
  }

  int fd_ = -1;
  std::string received_;
};

// A greeting the server accepts, so that a test's one change is the only cause of a refusal.
// Fields not set here stay 0, among them batch, which stands for one call per write.
ClientHello valid_hello() {
  ClientHello h{};
  h.magic = kProtocolMagic;
  h.version = kProtocolVersion;
  std::strcpy(h.card.node_id, "raw-peer");
  h.card.nic_count = 1;
  h.threads = 1;
  h.notify = 1;
  h.outstanding = 4;
  h.chunks = 1;
  EXPECT_TRUE(fresh_nonce(h.nonce));
  return h;
}

// Greets the server as a client holding `key` would; the welcome it gets.
ServerWelcome greet(RawPeer& peer, const ClientHello& hello, std::uint64_t key) {
  ServerWelcome welcome{};
  // The order is fixed: greeting, challenge, proof, welcome. The proof needs the server's nonce,
  // so it cannot be made before the challenge has arrived.
  peer.send(hello);
  ServerChallenge challenge{};
  EXPECT_TRUE(peer.receive(&challenge));
  EXPECT_STREQ(challenge.refusal, "");
  ClientProof proof{};
  make_proof(key, Prover::Client, hello.nonce, challenge.nonce, proof.proof);
  peer.send(proof);
  EXPECT_TRUE(peer.receive(&welcome));
  // The proof runs both ways: the server answers with one of its own over the same key and nonces,
  // in its own role. A refused welcome fails here, so greet suits only peers that hold the right
  // key.
  EXPECT_TRUE(proof_holds(key, Prover::Server, hello.nonce, challenge.nonce, welcome.proof)) << welcome.refusal;
  return welcome;
}

const std::uint64_t kDefaultKey = tavrin_tools::default_config().dc_access_key;

// The server's stderr holds `text` on one line of its own, and it exits 1 (not on a signal).
void expect_refused(Server& server, const std::string& text) {
  EXPECT_EQ(server.proc.wait(30000), 1) << server.proc.err();
  // Exactly one line is asked for: a refusal reported twice fails just as one not reported does.
  std::size_t lines = 0;
  for (const auto& l : lines_of(server.proc.err())) {
    if (l.find(text) != std::string::npos) ++lines;
  }
  EXPECT_EQ(lines, 1u) << server.proc.err();
}

TEST(PerfProtocol, MalformedGreetingsAreRefusedBeforeAnything) {
  // Each case spoils one aspect of the valid greeting. Filling all kNodeIdMax bytes leaves the id
  // no terminator, and the last case counts on valid_hello's 4 outstanding, which a batch of 5
  // exceeds by one.
  const struct {
    const char* name;
    std::function<void(ClientHello&)> spoil;
    const char* reason;
  } cases[] = {
      {"no threads", [](ClientHello& h) { h.threads = 0; }, "-t 0: expected a number from 1 to 64"},
      {"65 threads", [](ClientHello& h) { h.threads = 65; }, "-t 65: expected a number from 1 to 64"},
      {"nothing outstanding", [](ClientHello& h) { h.outstanding = 0; }, "-q 0: expected a number from 1 to 4096"},
      {"no chunks", [](ClientHello& h) { h.chunks = 0; }, "-S 0: expected a number from 1 to 1048576"},
      {"too many chunks", [](ClientHello& h) { h.chunks = 1u << 21; }, "-S 2097152: expected a number from 1"},
      {"notify 2", [](ClientHello& h) { h.notify = 2; }, "notify and verify are 0 or 1"},
      {"no NIC", [](ClientHello& h) { h.card.nic_count = 0; }, "malformed node card: 0 NICs"},
      {"nine NICs", [](ClientHello& h) { h.card.nic_count = 9; }, "malformed node card: 9 NICs"},
      {"unterminated id", [](ClientHello& h) { std::memset(h.card.node_id, 'x', kNodeIdMax); }, "its node id"},
      {"escape in id", [](ClientHello& h) { h.card.node_id[0] = '\033'; }, "its node id"},
      {"a batch over the limit", [](ClientHello& h) { h.batch = kMaxBatch + 1; }, "--batch 65537: expected a number from 1 to 65536"},
      {"a batch of streams", [](ClientHello& h) { h.batch = 2, h.chunks = 2; }, "a batch's operations are one-shot writes"},
      {"a notified batch beyond -q", [](ClientHello& h) { h.batch = 5; }, "--batch 5 -q 4: a notified batch writes 5 slots"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A refusal ends the server, so each case starts its own.
    Server server({"-d", "mlx5_0"});
    ASSERT_FALSE(server.port.empty());
    RawPeer peer(server.port);
    ClientHello hello = valid_hello();
    c.spoil(hello);
    peer.send(hello);
    ServerChallenge challenge{};
    // The refusal already comes in the challenge record, before any proof is asked for.
    ASSERT_TRUE(peer.receive(&challenge));
    EXPECT_NE(std::string(challenge.refusal).find(c.reason), std::string::npos) << challenge.refusal;
    EXPECT_TRUE(peer.closed());
    expect_refused(server, c.reason);
  }
}

TEST(PerfProtocol, RoundsBeyondTheToolsLimitsAreRefused) {
  // Two chunks of 2^63 bytes multiply to 2^64, which wraps to 0 in 64 bits, so a limit on the
  // product alone would not see them. Two chunks of 2^30 bytes and 32 messages of 64 MiB each make
  // 2 GiB, twice the limit, though each size alone is allowed.
  const struct {
    const char* name;
    std::uint32_t chunks;
    std::uint32_t notify;
    std::uint32_t step;
    std::uint64_t size;
    const char* reason;
    std::uint32_t batch = 0;
  } cases[] = {
      {"size 0", 1, 1, 1, 0, "-s: 0 is not between 1 and 1 GiB"},
      {"a product that wraps to 0", 2, 1, 1, std::uint64_t{1} << 63, "is not between 1 and 1 GiB"},
      {"two chunks over 1 GiB", 2, 0, 1, std::uint64_t{1} << 30, "a message is limited to 1 GiB"},
      {"5 GiB", 1, 1, 1, std::uint64_t{5} << 30, "is not between 1 and 1 GiB"},
      {"a notified write without room for its header", 1, 1, 1, 8, "24-byte header"},
      {"an unknown step", 1, 1, 7, 4096, "unknown step 7"},
      {"a notified batch over 1 GiB", 1, 1, 1, 64ull << 20, "--batch 32 -s 67108864: a batch of notified messages", 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server({"-d", "mlx5_0"});
    ASSERT_FALSE(server.port.empty());
    RawPeer peer(server.port);
    ClientHello hello = valid_hello();
    hello.chunks = c.chunks;
    hello.notify = c.notify;
    hello.batch = c.batch;
    // A notified batch larger than -q is refused at the greeting. Raising 4 to 32 gets the last
    // case past that, to the round check it is about.
    hello.outstanding = std::max(hello.outstanding, c.batch);
    const ServerWelcome welcome = greet(peer, hello, kDefaultKey);
    ASSERT_STREQ(welcome.refusal, "");
    // The cast builds a step from a plain number, as a peer's raw bytes would, so that 7 can be
    // sent.
    RoundBegin begin{static_cast<Step>(c.step), 0, c.size};
    peer.send(begin);
    RoundReady ready{};
    ASSERT_TRUE(peer.receive(&ready));
    // A refused round lends no buffers, so no descriptors follow and the next thing on the
    // connection is its end.
    EXPECT_EQ(ready.count, 0u);
    EXPECT_NE(std::string(ready.refusal).find(c.reason), std::string::npos) << ready.refusal;
    EXPECT_TRUE(peer.closed());
    expect_refused(server, c.reason);
  }
}

TEST(PerfProtocol, ARoundEndThatDisagreesWithTheGreetingIsRefused) {
  // A round of 4096-byte writes, 10 measured: the record is right but for what each case spoils.
  const struct {
    const char* name;
    std::uint32_t batch;
    std::function<void(RoundEnd&)> spoil;
    const char* reason;
  } cases[] = {
      {"more threads", 0, [](RoundEnd& e) { e.threads = 2; }, "the round's end names 2 threads, the greeting 1"},
      {"a call per write, one short", 0, [](RoundEnd& e) { e.calls = 9; }, "malformed round end: 9 calls for 10 writes"},
      {"batches of 4 in too few calls", 4, [](RoundEnd& e) { e.calls = 2; }, "malformed round end: 2 calls for 10 writes"},
      {"more calls than writes", 4, [](RoundEnd& e) { e.calls = 11; }, "malformed round end: 11 calls for 10 writes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server({"-d", "mlx5_0"});
    ASSERT_FALSE(server.port.empty());
    RawPeer peer(server.port);
    ClientHello hello = valid_hello();
    hello.batch = c.batch;
    ASSERT_STREQ(greet(peer, hello, kDefaultKey).refusal, "");
    peer.send(RoundBegin{Step::Round, 0, 4096});
    RoundReady ready{};
    ASSERT_TRUE(peer.receive(&ready));
    ASSERT_STREQ(ready.refusal, "");
    ASSERT_EQ(ready.count, hello.threads * ready.slots);
    // A notified batch gets a slot for each of its messages.
    EXPECT_GE(ready.slots, c.batch);
    std::vector<tavrin_buffer_desc> lent(ready.count);
    // The descriptors follow the ready record one by one. Unread ones would make closed() see a
    // byte instead of the end.
    for (auto& d : lent) ASSERT_TRUE(peer.receive(&d));
    for (const auto& d : lent) EXPECT_EQ(d.len, 4096u);
    RoundEnd end{};
    end.threads = 1;
    end.writes = 10;
    end.bytes = 10 * 4096;
    // Ten writes in batches of 4 go as 4 + 4 + 2, so 3 calls. Two calls could carry at most 8
    // writes, and of 11 calls one would have none; without batches, calls and writes must match.
    end.calls = c.batch == 0 ? 10 : 3;
    c.spoil(end);
    // This test makes no writes: the refusal has to come from comparing the record's figures with
    // each other and with the greeting.
    peer.send(end);
    EXPECT_TRUE(peer.closed());
    expect_refused(server, c.reason);
  }
}

TEST(PerfProtocol, AFirstVersionClientHearsBothVersionsInItsOwnRecords) {
  Server server({"-d", "mlx5_0"});
  ASSERT_FALSE(server.port.empty());
  RawPeer peer(server.port);
  v1::ClientHello old{};
  old.magic = kProtocolMagic;
  old.version = v1::kVersion;
  std::strcpy(old.card.node_id, "old-peer");
  old.card.nic_count = 1;
  old.card.dc_access_key = kDefaultKey;
  old.threads = old.outstanding = old.chunks = 1;
  peer.send(old);
  v1::ServerHello reply{};
  ASSERT_TRUE(peer.receive(&reply));
  EXPECT_EQ(reply.magic, kProtocolMagic);
  // What the first version checks before it shows a refusal.
  EXPECT_EQ(reply.card.nic_count, 1u);
  // The first version's card has a field for the key, which its client fills in above; the reply
  // must leave that field 0.
  EXPECT_EQ(reply.card.dc_access_key, 0u);
  const std::string refusal = "protocol version 1 (this server speaks " + std::to_string(kProtocolVersion) + ")";
  EXPECT_NE(std::string(reply.refusal).find(refusal), std::string::npos) << reply.refusal;
  EXPECT_TRUE(peer.closed());
  expect_refused(server, refusal);
}

TEST(PerfProtocol, AnEarlierOrLaterVersionIsRefusedNamingBoth) {
  // The version before this one greets with a record of this one's size and layout.
  for (const std::uint32_t version : {kProtocolVersion - 1, kProtocolVersion + 1}) {
    SCOPED_TRACE(version);
    Server server({"-d", "mlx5_0"});
    ASSERT_FALSE(server.port.empty());
    RawPeer peer(server.port);
    ClientHello hello = valid_hello();
    hello.version = version;
    peer.send(hello);
    ServerChallenge reply{};
    ASSERT_TRUE(peer.receive(&reply));
    // The reply names the server's own version, not the one the peer asked for.
    EXPECT_EQ(reply.version, kProtocolVersion);
    const std::string refusal = "protocol version " + std::to_string(version) + " (this server speaks " +
                                std::to_string(kProtocolVersion) + ")";
    EXPECT_NE(std::string(reply.refusal).find(refusal), std::string::npos) << reply.refusal;
    EXPECT_TRUE(peer.closed());
    expect_refused(server, refusal);
  }
}

// The key's forms that a leak would take: its bytes and its hexadecimal and decimal texts.
void expect_no_key(const std::string& where, std::uint64_t key) {
  std::string bytes(sizeof key, '\0');
  std::memcpy(bytes.data(), &key, sizeof key);
  EXPECT_EQ(where.find(bytes), std::string::npos);
  char hex[32], dec[32];
  // The text has no 0x and no leading zeros, so the search also finds it inside a longer form with
  // a prefix or padding.
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(key));
  std::snprintf(dec, sizeof dec, "%llu", static_cast<unsigned long long>(key));
  EXPECT_EQ(where.find(hex), std::string::npos) << where;
  EXPECT_EQ(where.find(dec), std::string::npos) << where;
}

constexpr std::uint64_t kSecret = 0x5ec7'e7ab'cdef'0123ULL;
// This has to spell the same number as kSecret; otherwise the searches would look for a key the
// server does not hold, and pass.
const std::string kSecretSetting = "dc_access_key=0xc94a099e2c599f8c";

TEST(PerfProtocol, APeerWithoutTheKeyLearnsNothingOfIt) {
  Server server({"-d", "mlx5_0", "--set", kSecretSetting});
  ASSERT_FALSE(server.port.empty());
  // The banner says a key is needed, not which.
  EXPECT_TRUE(server.proc.wait_for_stderr("--set dc_access_key=<this server's key>", 10000)) << server.proc.err();
  RawPeer peer(server.port);
  const ClientHello hello = valid_hello();
  peer.send(hello);
  ServerChallenge challenge{};
  ASSERT_TRUE(peer.receive(&challenge));
  ASSERT_STREQ(challenge.refusal, "");
  ClientProof proof{};
  // The proof is well formed but made with the default key, so only the check of the key can
  // refuse it.
  make_proof(kDefaultKey, Prover::Client, hello.nonce, challenge.nonce, proof.proof);
  peer.send(proof);
  ServerWelcome welcome{};
  ASSERT_TRUE(peer.receive(&welcome));
  EXPECT_NE(std::string(welcome.refusal).find("does not hold this server's dc_access_key"), std::string::npos)
      << welcome.refusal;
  // Neither a proof to try keys against offline nor a card to write to.
  EXPECT_EQ(welcome.card.nic_count, 0u);
  EXPECT_FALSE(proof_holds(kSecret, Prover::Server, hello.nonce, challenge.nonce, welcome.proof));
  // Reading up to the end also makes received() complete before it is searched for the key.
  EXPECT_TRUE(peer.closed());
  expect_refused(server, "does not hold this server's dc_access_key");
  expect_no_key(peer.received(), kSecret);
  expect_no_key(server.proc.err() + server.proc.out(), kSecret);
}

TEST(PerfProtocol, TheToolsProveTheKeyToEachOtherWithoutShowingIt) {
  for (const bool same : {true, false}) {
    SCOPED_TRACE(same ? "same key" : "different keys");
    Server server({"-d", "mlx5_0", "--json", "--set", kSecretSetting});
    ASSERT_FALSE(server.port.empty());
    std::vector<std::string> args{kPerf, "client", "127.0.0.1", "-p", server.port, "-d", "mlx5_1", "-n", "50", "--json"};
    // Without the setting the client holds the default key, so the two sides differ.
    if (same) args.insert(args.end(), {"--set", kSecretSetting});
    ToolProcess client(args);
    // A key mismatch ends both processes with 1, not just the side that found it.
    EXPECT_EQ(client.wait(60000), same ? 0 : 1) << client.err();
    EXPECT_EQ(server.proc.wait(20000), same ? 0 : 1) << server.proc.err();
    if (!same) {
      EXPECT_NE(client.err().find("does not hold this server's dc_access_key"), std::string::npos) << client.err();
    }
    expect_no_key(client.out() + client.err(), kSecret);
    expect_no_key(server.proc.out() + server.proc.err(), kSecret);
  }
}

}  // namespace
}  // namespace tavrin_test
