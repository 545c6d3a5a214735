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
//   quit                            exits 0 (as does end of input)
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

int serve_target(const std::string& device, size_t bytes) {
  sft::Host h = sft::open_host(device);
  if (!h.pd) return 2;
  sft::Region mem = sft::make_region(h, bytes);
  sft::Region slots = sft::make_region(h, size_t{kSlots} * kSlotBytes);
  sft::Target t = sft::make_target(h, sft::kDcKey, 256, 64);
  if (!mem.mr || !slots.mr || !t.qp) return 2;
  for (uint32_t i = 0; i < kSlots; ++i) {
    if (sft::post_recv(t.srq.get(), slots, kSlotBytes, i, size_t{i} * kSlotBytes) != 0) return 2;
  }
  std::cout << "ready " << t.dctn() << " " << sft::gid_hex(h.gid) << " " << h.port.lid << " " << mem.rkey() << " "
            << mem.addr() << " " << bytes << std::endl;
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
        std::cout << "recv " << c->status << " " << c->opcode << " " << c->byte_len << " " << c->imm << " "
                  << c->wr_id << std::endl;
      }
    } else if (cmd == "checkrecv") {
      size_t slot = 0, len = 0;
      int seed = 0;
      in >> slot >> len >> seed;
      std::cout << (slot >= kSlots || len > kSlotBytes ? "error range"
                                                       : compare(slots.data() + slot * kSlotBytes, len, seed))
                << std::endl;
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

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "target") return serve_target(argv[2], std::stoul(argv[3]));
  std::cerr << "usage: sf_peer target <device> <bytes>\n";
  return 64;
}
