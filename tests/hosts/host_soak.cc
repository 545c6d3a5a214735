// One host of the cross-host soak: a node on the host's IP address writes notified messages
// from several threads into every other host's node, and checks every message written into
// its own node, byte for byte, when it is reported.
//
//   host_soak DIR ME HOSTS ADDRESS [THREADS [MESSAGES]]
//
// DIR is shared by the hosts (the machine's /tmp): each host publishes there its node's NIC and
// one buffer descriptor per (writer host, writer thread), then says it is ready, then done.
// Writer thread t of host w owns buffer (w, t) of every other node: it writes message m there
// (a header naming w, t, m, the length and the request id, then a pattern of w, t and m) and
// writes into that buffer again only after the receiver acknowledged m. The receiver checks
// that the messages of each (w, t) arrive in order and intact, and acknowledges each from its
// receive callback. Exit status 0 only when every message was written, reported, intact and
// acknowledged on every host.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "include/tavrin.h"

namespace {

constexpr uint32_t kMagic = 0x736f616b;
constexpr size_t kBufferBytes = 65536;

struct Header {
  uint32_t magic, writer, thread, message;
  uint64_t request_id;
  uint32_t len, pad;
};

uint8_t pattern(uint32_t w, uint32_t t, uint32_t m, size_t i) {
  return static_cast<uint8_t>(w * 31 + t * 17 + m * 7 + i * 13 + (i >> 9));
}

// What a host publishes: its NIC and, for every (writer host, thread), the descriptor of the
// buffer that writer thread writes into.
struct Published {
  tavrin_peer_nic nic;
  std::vector<tavrin_buffer_desc> buffers;  // index writer * threads + thread (writer 1-based)
};

struct Soak {
  std::string dir;
  uint32_t me = 0, hosts = 0, threads = 3, messages = 20;
  tavrin_node* node = nullptr;
  std::vector<tavrin_buffer_desc*> mine;  // the buffers others write into, same index
  std::vector<Published> peers;           // by host (1-based; [me] unused)
  // Receiver side: next expected message per (writer, thread), checked in the callback.
  std::vector<std::atomic<uint32_t>> next;
  std::atomic<uint64_t> received{0}, bad{0};
  // Writer side: the acknowledged count per (receiver, thread).
  std::vector<std::atomic<uint32_t>> acked;
  std::atomic<uint64_t> failed_writes{0}, bad_acks{0};

  size_t slot(uint32_t w, uint32_t t) const { return static_cast<size_t>(w) * threads + t; }
  size_t len_of(uint32_t t, uint32_t m) const { return sizeof(Header) + ((m * 977 + t * 4099) % (kBufferBytes - 64)); }
};

Soak g;

std::string last_error() {
  char text[512];
  tavrin_last_error(text, sizeof text);
  return text;
}

std::string path(const std::string& what, uint32_t host) { return g.dir + "/h" + std::to_string(host) + "." + what; }

bool publish(const std::string& what, const std::string& bytes) {
  const std::string tmp = path(what, g.me) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) return false;
  }
  return std::rename(tmp.c_str(), path(what, g.me).c_str()) == 0;
}

// Waits (up to 60 s) until every host published `what`; their contents.
bool gather(const std::string& what, std::vector<std::string>* out) {
  out->assign(g.hosts + 1, {});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (uint32_t h = 1; h <= g.hosts; ++h) {
    for (;;) {
      std::ifstream in(path(what, h), std::ios::binary);
      if (in) {
        (*out)[h].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "host %u: host %u never published %s\n", g.me, h, what.c_str());
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return true;
}

void on_receive(uint32_t imm, size_t) {
  for (uint32_t w = 1; w <= g.hosts; ++w) {
    if (w == g.me) continue;
    for (uint32_t t = 0; t < g.threads; ++t) {
      const tavrin_buffer_desc* b = g.mine[g.slot(w, t)];
      if (static_cast<uint32_t>(b->id) != imm) continue;
      const auto* base = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(b->addr));
      Header h;
      std::memcpy(&h, base, sizeof h);
      const uint32_t want = g.next[g.slot(w, t)].load();
      bool ok = h.magic == kMagic && h.writer == w && h.thread == t && h.message == want && h.len == g.len_of(t, want);
      for (size_t i = sizeof h; ok && i < h.len; ++i) ok = base[i] == pattern(w, t, want, i);
      if (!ok) {
        g.bad.fetch_add(1);
        std::fprintf(stderr, "host %u: message %u of host %u thread %u arrived wrong (header says %u)\n", g.me, want,
                     w, t, h.message);
      }
      g.next[g.slot(w, t)].store(want + 1);
      g.received.fetch_add(1);
      const std::string peer = "h" + std::to_string(w);
      if (tavrin_send_completion(g.node, peer.c_str(), h.request_id, ok ? 0 : 1) != 0)
        std::fprintf(stderr, "host %u: acknowledging host %u: %s\n", g.me, w, last_error().c_str());
      return;
    }
  }
  g.bad.fetch_add(1);
  std::fprintf(stderr, "host %u: a notified write into no buffer of the soak (immediate %#x)\n", g.me, imm);
}

// Request ids name the receiver, the thread and the message.
uint64_t request_id(uint32_t receiver, uint32_t t, uint32_t m) {
  return uint64_t{receiver} << 48 | uint64_t{t} << 32 | m;
}

void on_completion(uint64_t id, uint32_t status, size_t) {
  const auto receiver = static_cast<uint32_t>(id >> 48);
  const auto t = static_cast<uint32_t>((id >> 32) & 0xffff);
  const auto m = static_cast<uint32_t>(id);
  if (receiver == 0 || receiver > g.hosts || receiver == g.me || t >= g.threads || status != 0 ||
      g.acked[g.slot(receiver, t)].load() != m) {
    g.bad_acks.fetch_add(1);
    std::fprintf(stderr, "host %u: unexpected acknowledgement %#llx status %u\n", g.me,
                 static_cast<unsigned long long>(id), status);
    return;
  }
  g.acked[g.slot(receiver, t)].store(m + 1);
}

void writer(uint32_t t) {
  std::vector<uint8_t> src(kBufferBytes);
  for (uint32_t m = 0; m < g.messages; ++m) {
    for (uint32_t r = 1; r <= g.hosts; ++r) {
      if (r == g.me) continue;
      // The receiver's buffer is written again only once it acknowledged the previous message.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (g.acked[g.slot(r, t)].load() != m) {
        if (std::chrono::steady_clock::now() > deadline) {
          std::fprintf(stderr, "host %u thread %u: no acknowledgement of message %u from host %u\n", g.me, t, m - 1, r);
          g.failed_writes.fetch_add(1);
          return;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      const size_t len = g.len_of(t, m);
      Header h{kMagic, g.me, t, m, request_id(r, t, m), static_cast<uint32_t>(len), 0};
      std::memcpy(src.data(), &h, sizeof h);
      for (size_t i = sizeof h; i < len; ++i) src[i] = pattern(g.me, t, m, i);
      if (tavrin_write_one(g.node, &g.peers[r].buffers[g.slot(g.me, t)], src.data(), len, 0, 1) != 0) {
        std::fprintf(stderr, "host %u thread %u: message %u to host %u: %s\n", g.me, t, m, r, last_error().c_str());
        g.failed_writes.fetch_add(1);
        return;
      }
    }
  }
  // The last message's acknowledgements, so that this thread is done only when all are in.
  for (uint32_t r = 1; r <= g.hosts; ++r) {
    if (r == g.me) continue;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (g.acked[g.slot(r, t)].load() != g.messages) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "host %u thread %u: host %u did not acknowledge every message\n", g.me, t, r);
        g.failed_writes.fetch_add(1);
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
}

int run() {
  const size_t slots = static_cast<size_t>(g.hosts + 1) * g.threads;
  g.next = std::vector<std::atomic<uint32_t>>(slots);
  g.acked = std::vector<std::atomic<uint32_t>>(slots);
  g.mine.assign(slots, nullptr);
  Published self;
  self.buffers.resize(slots);
  for (uint32_t w = 1; w <= g.hosts; ++w)
    for (uint32_t t = 0; t < g.threads && w != g.me; ++t) {
      tavrin_buffer_desc* b = tavrin_allocate_buffer(g.node, kBufferBytes);
      if (!b) {
        std::fprintf(stderr, "host %u: %s\n", g.me, last_error().c_str());
        return 1;
      }
      g.mine[g.slot(w, t)] = b;
      self.buffers[g.slot(w, t)] = *b;
    }
  std::memcpy(self.nic.gid, self.buffers[g.slot(g.me == 1 ? 2 : 1, 0)].keys[0].gid, sizeof self.nic.gid);
  self.nic.dctn = tavrin_nic_dctn(g.node, 0);
  self.nic.lid = tavrin_nic_lid(g.node, 0);
  std::string bytes(reinterpret_cast<const char*>(&self.nic), sizeof self.nic);
  bytes.append(reinterpret_cast<const char*>(self.buffers.data()), self.buffers.size() * sizeof(tavrin_buffer_desc));
  std::vector<std::string> all;
  if (!publish("info", bytes) || !gather("info", &all)) return 1;
  g.peers.resize(g.hosts + 1);
  for (uint32_t h = 1; h <= g.hosts; ++h) {
    if (h == g.me) continue;
    if (all[h].size() != bytes.size()) {
      std::fprintf(stderr, "host %u: host %u published %zu bytes, not %zu\n", g.me, h, all[h].size(), bytes.size());
      return 1;
    }
    Published& p = g.peers[h];
    std::memcpy(&p.nic, all[h].data(), sizeof p.nic);
    p.buffers.resize(slots);
    std::memcpy(p.buffers.data(), all[h].data() + sizeof p.nic, slots * sizeof(tavrin_buffer_desc));
    const std::string id = "h" + std::to_string(h);
    tavrin_register_peer(g.node, id.c_str(), &p.nic, 1);
  }
  tavrin_set_receive_callback(g.node, on_receive);
  tavrin_set_completion_callback(g.node, on_completion);
  tavrin_start_event_loops(g.node);
  if (!publish("ready", "1") || !gather("ready", &all)) return 1;

  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> writers;
  for (uint32_t t = 0; t < g.threads; ++t) writers.emplace_back(writer, t);
  for (auto& w : writers) w.join();
  const uint64_t expected = uint64_t{g.hosts - 1} * g.threads * g.messages;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (g.received.load() < expected && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // Nobody leaves while another host may still write to it or wait for its acknowledgements.
  const bool all_done = publish("done", "1") && gather("done", &all);
  const bool ok = all_done && g.received.load() == expected && g.bad.load() == 0 && g.failed_writes.load() == 0 &&
                  g.bad_acks.load() == 0;
  std::printf("host %u: %llu of %llu messages received intact=%s, %llu written and acknowledged, %.2f s%s\n", g.me,
              static_cast<unsigned long long>(g.received.load()), static_cast<unsigned long long>(expected),
              g.bad.load() ? "no" : "yes", static_cast<unsigned long long>(expected - g.failed_writes.load()), secs,
              ok ? "" : " FAILED");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || argc > 7) {
    std::fprintf(stderr, "usage: %s DIR ME HOSTS ADDRESS [THREADS [MESSAGES]]\n", argv[0]);
    return 2;
  }
  g.dir = argv[1];
  g.me = static_cast<uint32_t>(std::atoi(argv[2]));
  g.hosts = static_cast<uint32_t>(std::atoi(argv[3]));
  if (argc > 5) g.threads = static_cast<uint32_t>(std::atoi(argv[5]));
  if (argc > 6) g.messages = static_cast<uint32_t>(std::atoi(argv[6]));
  if (g.hosts < 2 || g.me < 1 || g.me > g.hosts || g.threads < 1 || g.threads > 16 || g.messages < 1) {
    std::fprintf(stderr, "host_soak: bad arguments\n");
    return 2;
  }
  const char* addrs[1] = {argv[4]};
  g.node = tavrin_init(addrs, 1, nullptr);
  if (!g.node) {
    std::fprintf(stderr, "host %u: %s\n", g.me, last_error().c_str());
    return 1;
  }
  const int status = run();
  tavrin_shutdown(g.node);
  return status;
}
