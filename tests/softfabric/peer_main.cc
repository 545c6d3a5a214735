// Second host for two-process tests and the benchmark. `sf_peer target <device> <bytes>`
// opens <device>, registers <bytes> of zeroed memory and a few receive slots, creates a
// DCT and announces it on stdout:
//   ready <dctn> <gid hex> <lid> <rkey> <addr> <len>
// Then it serves one command per stdin line, staying blocked in read() in between, so
// whatever lands in its memory meanwhile got there without any of its threads:
//   check <offset> <len> <seed>     memory holds pattern(seed) there   -> ok | mismatch <i> <got> <want>
//   zero <offset> <len>             memory is zero there               -> ok | mismatch ...
//   fill <seed>                     fills the memory with pattern(seed) -> ok
//   recv <timeout_ms>               next receive completion  -> recv <status> <opcode> <byte_len> <imm> <wr_id> | none
//   checkrecv <slot> <len> <seed>   receive slot holds pattern(seed)   -> ok | mismatch ...
//   repost <slot>                   posts that receive slot again      -> ok | error <rc>
//   event <timeout_ms>              next async event -> event <type> <rcq | other> | none
//   state                           the DCT's state  -> state <ibv_qp_state>
//   quit                            exits 0 (as does end of input)
// An optional fourth argument sets the depth of the DCT's receive CQ (default 256).
//
// `sf_peer nodes <device> <count>` builds <count> default library nodes (DefaultNode) and
// announces each ("ready" line, its 4 KiB region); then serves
//   check <node> <offset> <len> <seed>                                  -> ok | mismatch ...
//
// `sf_peer churn <device>` keeps a ChurningTarget and announces it ("ready", no region):
//   renew          destroys the target, leaves bystanders, makes a new one -> ready ... | error <problem>
//   verify         bystanders untouched, no async event        -> ok | <problem>
//   received       receive completions so far                  -> <count>
//
// `sf_peer writer <device> <dctn> <gid hex> <lid> <rkey> <addr> <len> [imm]` writes <len> bytes
// into that target over and over (with an immediate, taking the target's receives, when `imm`
// is given; it then waits out missing receives, and numbers its writes in the immediates from
// kWriterImm on), announcing "started" after the first write, until killed or until a write
// fails (exit code 4).
//
// `sf_peer devices` lists the devices and answers "devices <n>", or "error <errno>" when the
// list fails, after whatever the fabric wrote to standard error (sent to the same output);
// then it waits for "quit".
#include <poll.h>

#include <iostream>
#include <sstream>
#include <string>

#include "tests/softfabric/peer_process.h"
#include "tests/support/verbs_kit.h"

namespace {

constexpr uint32_t kSlots = 8;
constexpr uint32_t kSlotBytes = 64 * 1024;

std::string compare(const uint8_t* p, size_t len, int seed) {
  for (size_t i = 0; i < len; ++i) {
    const uint8_t want = seed < 0 ? 0 : sft::pattern_byte(static_cast<uint8_t>(seed), i);
    if (p[i] != want) {
      return "mismatch " + std::to_string(i) + " " + std::to_string(p[i]) + " " + std::to_string(want);
    }
  }
  return "ok";
}

void announce(const sft::Host& h, uint32_t dctn, const sft::Region* mem) {
  std::cout << "ready " << dctn << " " << sft::gid_hex(h.gid) << " " << h.port.lid << " " << (mem ? mem->rkey() : 0)
            << " " << (mem ? mem->addr() : 0) << " " << (mem ? mem->buf.size() : 0) << std::endl;
}

int serve_target(const std::string& device, size_t bytes, int cq_depth) {
  sft::Host h = sft::open_host(device);
  if (!h.pd) return 2;
  sft::Region mem = sft::make_region(h, bytes);
  sft::Region slots = sft::make_region(h, size_t{kSlots} * kSlotBytes);
  sft::Target t = sft::make_target(h, sft::kDcKey, cq_depth, 64);
  if (!mem.mr || !slots.mr || !t.qp) return 2;
  for (uint32_t i = 0; i < kSlots; ++i) {
    if (sft::post_recv(t.srq.get(), slots, kSlotBytes, i, size_t{i} * kSlotBytes) != 0) return 2;
  }
  announce(h, t.dctn(), &mem);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "quit") break;
    if (cmd == "check" || cmd == "zero") {
      size_t off = 0, len = 0;
      int seed = -1;
      in >> off >> len;
      if (cmd == "check") in >> seed;
      std::cout << (off + len > bytes ? "error range" : compare(mem.data() + off, len, seed)) << std::endl;
    } else if (cmd == "fill") {
      int seed = 0;
      in >> seed;
      mem.buf.fill(static_cast<uint8_t>(seed));
      std::cout << "ok" << std::endl;
    } else if (cmd == "recv") {
      int ms = 2000;
      in >> ms;
      auto c = sft::poll_one(t.recv_cq.get(), std::chrono::milliseconds(ms));
      if (!c) {
        std::cout << "none" << std::endl;
      } else {
        std::cout << "recv " << c->status << " " << c->opcode << " " << c->byte_len << " " << c->imm << " " << c->wr_id
                  << std::endl;
      }
    } else if (cmd == "checkrecv") {
      size_t slot = 0, len = 0;
      int seed = 0;
      in >> slot >> len >> seed;
      std::cout << (slot >= kSlots || len > kSlotBytes ? "error range"
                                                       : compare(slots.data() + slot * kSlotBytes, len, seed))
                << std::endl;
    } else if (cmd == "event") {
      int ms = 2000;
      in >> ms;
      pollfd pfd{h.ctx->async_fd, POLLIN, 0};
      ibv_async_event ev{};
      if (poll(&pfd, 1, ms) != 1 || ibv_get_async_event(h.ctx.get(), &ev) != 0) {
        std::cout << "none" << std::endl;
      } else {
        const bool rcq = ev.element.cq == ibv_cq_ex_to_cq(t.recv_cq.get());
        std::cout << "event " << ibv_event_type_str(ev.event_type) << (rcq ? " rcq" : " other") << std::endl;
        ibv_ack_async_event(&ev);
      }
    } else if (cmd == "state") {
      std::cout << "state " << sft::qp_state(t.qp.get()) << std::endl;
    } else if (cmd == "repost") {
      size_t slot = 0;
      in >> slot;
      int rc = slot < kSlots ? sft::post_recv(t.srq.get(), slots, kSlotBytes, slot, slot * kSlotBytes) : EINVAL;
      std::cout << (rc == 0 ? std::string("ok") : "error " + std::to_string(rc)) << std::endl;
    } else {
      std::cout << "error unknown command" << std::endl;
    }
  }
  return 0;
}

int serve_nodes(const std::string& device, int count) {
  std::vector<sft::DefaultNode> nodes;
  for (int i = 0; i < count; ++i) {
    nodes.push_back(sft::make_default_node(device));
    if (!nodes.back().ok()) return 2;
  }
  for (const sft::DefaultNode& n : nodes) announce(n.host, n.target.dctn(), &n.mem);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    if (cmd == "quit") break;
    size_t node = 0, off = 0, len = 0;
    int seed = 0;
    if (cmd == "check" && in >> node >> off >> len >> seed && node < nodes.size() &&
        off + len <= nodes[node].mem.buf.size()) {
      std::cout << compare(nodes[node].mem.data() + off, len, seed) << std::endl;
    } else {
      std::cout << "error " << line << std::endl;
    }
  }
  return 0;
}

int serve_churn(const std::string& device) {
  sft::Host h = sft::open_host(device);
  sft::ChurningTarget t;
  if (!h.pd || !t.start(h)) return 2;
  announce(h, t.cur.dctn(), nullptr);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "quit") break;
    if (line == "renew") {
      if (t.renew())
        announce(h, t.cur.dctn(), nullptr);
      else
        std::cout << "error renew failed" << std::endl;
    } else if (line == "verify") {
      std::cout << t.verify() << std::endl;
    } else if (line == "received") {
      std::cout << t.received << std::endl;
    } else {
      std::cout << "error unknown command" << std::endl;
    }
  }
  return 0;
}

int serve_writer(char** argv) {
  sft::Host h = sft::open_host(argv[2]);
  if (!h.pd) return 2;
  sft::PeerTarget t;
  t.dctn = static_cast<uint32_t>(std::stoul(argv[3]));
  if (!sft::parse_gid_hex(argv[4], &t.gid)) return 64;
  t.lid = static_cast<uint16_t>(std::stoul(argv[5]));
  t.rkey = static_cast<uint32_t>(std::stoul(argv[6]));
  t.addr = std::stoull(argv[7]);
  t.len = std::stoull(argv[8]);
  const bool imm = argv[9] != nullptr && std::string(argv[9]) == "imm";
  sft::Initiator d = sft::make_initiator(h, 64, 0, imm ? 7 : 0);
  sft::Ah ah = sft::make_ah(h, t.gid, t.lid);
  sft::Region local = sft::make_region(h, t.len);
  if (!d.qp || !ah || !local.mr) return 2;
  sft::Wr w;
  w.ah = ah.get();
  w.dctn = t.dctn;
  w.local_addr = local.addr();
  w.lkey = local.lkey();
  w.length = static_cast<uint32_t>(t.len);
  w.remote_addr = t.addr;
  w.rkey = t.rkey;
  if (imm) {
    w.op = sft::Op::WriteImm;
    w.imm = sft::kWriterImm;
  }
  for (bool announced = false;; w.imm = (w.imm + 1) | sft::kWriterImm) {
    if (sft::post(d, w) != 0) return 3;
    auto c = sft::poll_one(d.cq.get(), std::chrono::milliseconds(5000));
    if (!c) return 3;
    if (c->status != IBV_WC_SUCCESS) return 4;
    if (!announced) std::cout << "started" << std::endl;
    announced = true;
  }
}

// Lists the devices and says how many, or the errno of the failure, after the fabric's own
// words (its standard error goes to our output); then waits for "quit".
int serve_devices() {
  dup2(1, 2);
  int n = -1;
  errno = 0;
  ibv_device** list = ibv_get_device_list(&n);
  if (list)
    std::cout << "devices " << n << std::endl;
  else
    std::cout << "error " << errno << std::endl;
  if (list) ibv_free_device_list(list);
  std::string line;
  while (std::getline(std::cin, line) && line != "quit") {
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if ((argc == 4 || argc == 5) && mode == "target")
    return serve_target(argv[2], std::stoul(argv[3]), argc == 5 ? std::stoi(argv[4]) : 256);
  if (argc == 4 && mode == "nodes") return serve_nodes(argv[2], std::stoi(argv[3]));
  if (argc == 3 && mode == "churn") return serve_churn(argv[2]);
  if (argc == 2 && mode == "devices") return serve_devices();
  if ((argc == 9 || (argc == 10 && std::string(argv[9]) == "imm")) && mode == "writer") return serve_writer(argv);
  std::cerr << "usage: sf_peer target <device> <bytes> [recv_cq_depth] | nodes <device> <count> | churn <device> | "
               "writer <device> <dctn> <gid> <lid> <rkey> <addr> <len> [imm] | devices\n";
  return 64;
}
