// Several threads posting at once: each with its own DCI and CQ into one shared DCT, a
// receiving thread reposting the shared receive queue, and object churn on shared parents.
#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tests/support/fabric_fixture.h"

namespace sft {
namespace {

// Runs posts, completions and object creation from four threads and checks afterwards that no
// operation was lost, repeated or mixed up. Threads either own a DCI and its CQ or share one under
// a mutex; otherwise they contend for the target's shared receive queue or for a common parent
// host. Receives carry their slot number as wr_id, so a completion names the buffer it used.
// Workers count their failures instead of asserting, and the main thread joins them before it
// reads the results.
constexpr int kThreads = 4;
constexpr int kOpsPerThread = 100;
constexpr uint32_t kChunk = 256;
// Far fewer than the 400 writes, so they can all arrive only if the receiver keeps putting slots
// back.
constexpr uint32_t kSlots = 16;

// The receiving thread puts each receive back as soon as it completes, or puts back the
// receives of each batch it drains (up to 8) as one chain, as an event loop does: deliveries
// claim receives while a chain is being written, and each must see a whole entry.
void writes_with_immediate_all_arrive_once(size_t repost_batch) {
  Host a = open_host("mlx5_0");
  Host b = open_host("mlx5_1");
  ASSERT_TRUE(a.pd && b.pd);
  Target t = make_target(b, kDcKey, /*cq_depth=*/256, /*srq_depth=*/kSlots);
  ASSERT_TRUE(t.qp);
  Region slots = make_region(b, kSlots * 64);
  Region remote = make_region(b, kThreads * kOpsPerThread * kChunk);
  Region local = make_region(a, kThreads * kChunk);
  ASSERT_TRUE(slots.mr && remote.mr && local.mr);
  local.buf.fill(33);
  for (uint32_t i = 0; i < kSlots; ++i) ASSERT_EQ(post_recv(t.srq.get(), slots, 64, i, i * 64), 0);

  std::vector<Initiator> dcis;
  std::vector<Ah> ahs;
  for (int i = 0; i < kThreads; ++i) {
    dcis.push_back(make_initiator(a));
    ahs.push_back(make_ah(a, b));
    ASSERT_TRUE(dcis.back().qp && ahs.back());
  }

  std::atomic<bool> senders_done{false};
  // These plain results belong to the receiver until it is joined, so they need no lock.
  std::set<uint32_t> seen;
  int duplicates = 0, receive_errors = 0;
  std::thread receiver([&] {
    const int total = kThreads * kOpsPerThread;
    std::vector<bool> posted(kSlots, true);
    std::vector<uint64_t> taken;  // completed, not yet put back
    std::vector<ibv_sge> sges(repost_batch);
    std::vector<ibv_recv_wr> wrs(repost_batch);
    // Puts back the slots in taken, which must not be empty or a stale or blank request would be
    // posted. taken stays within repost_batch because reaching that size triggers a repost, so the
    // two arrays are long enough and their addresses stay fixed.
    const auto repost = [&] {
      for (size_t i = 0; i < taken.size(); ++i) {
        sges[i] = ibv_sge{slots.addr() + taken[i] * 64, 64, slots.lkey()};
        wrs[i] = ibv_recv_wr{};
        wrs[i].wr_id = taken[i];
        wrs[i].sg_list = &sges[i];
        wrs[i].num_sge = 1;
        // Slots 5, 9 and 2 link wrs[0] to wrs[1] to wrs[2], whose null next ends the chain before
        // leftovers of a longer batch.
        wrs[i].next = i + 1 < taken.size() ? &wrs[i + 1] : nullptr;
        posted[taken[i]] = true;
      }
      ibv_recv_wr* bad = nullptr;
      if (ibv_post_srq_recv(t.srq.get(), wrs.data(), &bad) != 0) ++receive_errors;
      taken.clear();
    };
    while (static_cast<int>(seen.size()) + duplicates < total) {
      // A batch ends when the CQ is found empty.
      auto c = poll_one(t.recv_cq.get(), std::chrono::milliseconds(taken.empty() ? 50 : 0));
      if (!c) {
        // A partial batch goes back at once. Only with nothing held, an empty CQ and finished
        // senders does the loop give up; a lost write then shows in the size of seen.
        if (!taken.empty()) {
          repost();
        } else if (senders_done.load()) {
          break;
        }
        continue;
      }
      if (c->status != IBV_WC_SUCCESS || c->opcode != IBV_WC_RECV_RDMA_WITH_IMM) ++receive_errors;
      if (!seen.insert(c->imm).second) ++duplicates;
      // Only a receive that is posted can complete, and only once.
      if (c->wr_id >= kSlots || !posted[c->wr_id]) {
        ++receive_errors;
        // Keeps a bad slot number out of taken, where it would be posted a second time or address
        // memory outside slots.
        continue;
      }
      posted[c->wr_id] = false;
      taken.push_back(c->wr_id);
      if (taken.size() == repost_batch) repost();
    }
  });

  std::atomic<int> send_errors{0};
  std::vector<std::thread> senders;
  for (int th = 0; th < kThreads; ++th) {
    senders.emplace_back([&, th] {
      Initiator& d = dcis[th];
      for (int i = 0; i < kOpsPerThread; ++i) {
        Wr w;
        w.op = Op::WriteImm;
        w.ah = ahs[th].get();
        w.dctn = t.dctn();
        w.local_addr = local.addr() + th * kChunk;
        w.lkey = local.lkey();
        w.length = kChunk;
        // Each operation has its own 256 bytes: thread 2, operation 5 writes at offset (200 + 5) *
        // 256 = 52480.
        w.remote_addr = remote.addr() + (static_cast<uint64_t>(th) * kOpsPerThread + i) * kChunk;
        w.rkey = remote.rkey();
        // Unique across threads as long as the operation number fits 16 bits: thread 3, operation
        // 7 sends 0x30007.
        w.imm = static_cast<uint32_t>(th << 16 | i);
        w.wr_id = static_cast<uint64_t>(i);
        if (post(d, w) != 0) {
          ++send_errors;
          continue;
        }
        // One write is outstanding per DCI, so the next completion on its CQ has to be this one.
        auto c = poll_one(d.cq.get(), std::chrono::milliseconds(5000));
        if (!c || c->status != IBV_WC_SUCCESS || c->wr_id != static_cast<uint64_t>(i)) ++send_errors;
      }
    });
  }
  for (auto& s : senders) s.join();
  // Set only after the senders are joined; earlier, the receiver could stop during a pause with
  // writes still to come.
  senders_done = true;
  receiver.join();

  EXPECT_EQ(send_errors.load(), 0);
  EXPECT_EQ(receive_errors, 0);
  EXPECT_EQ(duplicates, 0);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kOpsPerThread));
  for (int th = 0; th < kThreads; ++th) {
    for (int i = 0; i < kOpsPerThread; ++i) {
      const uint8_t* dst = remote.data() + (static_cast<size_t>(th) * kOpsPerThread + i) * kChunk;
      ASSERT_EQ(memcmp(dst, local.data() + th * kChunk, kChunk), 0) << "thread " << th << " op " << i;
    }
  }
}

TEST(ConcurrentPost, WritesWithImmediateFromManyInitiatorsAllArriveOnce) {
  // The batch must be at least 1, since it sizes the request arrays. 1 puts receives back singly,
  // 8 as chains.
  for (size_t batch : {size_t{1}, size_t{8}}) {
    SCOPED_TRACE(batch);
    writes_with_immediate_all_arrive_once(batch);
  }
}

TEST(ConcurrentPost, ThreadsSharingOneDciUnderALockKeepOrderPerThread) {
  // The library shares a DCI between threads under a mutex; completions must match posts.
  Pair p = make_pair();
  ASSERT_TRUE(p.ok());
  Region local = make_region(p.a, kThreads * 64), remote = make_region(p.b, kThreads * 64);
  local.buf.fill(3);
  std::mutex m;
  std::atomic<int> errors{0};
  std::vector<std::thread> threads;
  for (int th = 0; th < kThreads; ++th) {
    threads.emplace_back([&, th] {
      for (int i = 0; i < kOpsPerThread; ++i) {
        // Held across post and poll. If it were released in between, another thread could collect
        // this completion and the wr_id check would fail.
        std::lock_guard<std::mutex> g(m);
        Wr w;
        w.ah = p.ah.get();
        w.dctn = p.target.dctn();
        w.local_addr = local.addr() + th * 64;
        w.lkey = local.lkey();
        w.length = 64;
        w.remote_addr = remote.addr() + th * 64;
        w.rkey = remote.rkey();
        w.wr_id = static_cast<uint64_t>(th) << 32 | static_cast<uint64_t>(i);
        if (post(p.dci, w) != 0) {
          ++errors;
          continue;
        }
        auto c = poll_one(p.dci.cq.get());
        if (!c || c->status != IBV_WC_SUCCESS || c->wr_id != w.wr_id) ++errors;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(memcmp(local.data(), remote.data(), kThreads * 64), 0);
}

TEST(ConcurrentPost, ObjectChurnOnSharedParentsLeavesNothingBehind) {
  {
    Host h = open_host();
    ASSERT_TRUE(h.pd);
    Host peer = open_host("mlx5_1");
    ASSERT_TRUE(peer.pd);
    std::atomic<int> errors{0};
    std::vector<std::thread> threads;
    for (int th = 0; th < kThreads; ++th) {
      threads.emplace_back([&] {
        for (int i = 0; i < 25; ++i) {
          Region r = make_region(h, 8192);
          CqEx cq = make_cq(h, 8);
          Ah ah = make_ah(h, peer);
          Srq srq = make_srq(h, 4);
          if (!r.mr || !cq || !ah || !srq) ++errors;
          if (cq) {
            // Lives in an inner block so that it is destroyed before the CQ it uses; a CQ with a
            // queue pair attached cannot be destroyed.
            Qp q(create_dci_qp(h, ibv_cq_ex_to_cq(cq.get()), ibv_cq_ex_to_cq(cq.get())));
            if (!q) ++errors;
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(errors.load(), 0);
  }
  EXPECT_EQ(live_total(), 0);
}

TEST(ConcurrentPost, ReceivesTakenByManyInitiatorsAtOnceAreEachTakenOnceAndWhole) {
  // Every SEND takes a receive of the shared queue at the same time as the other threads'; a
  // receive taken twice, or its address read from another entry than its id, leaves some
  // buffer without the tag of the send that reported it. The armed limit fires once.
  constexpr int kSends = 64;
  constexpr uint32_t kReceives = kThreads * kSends;
  Host a = open_host("mlx5_0");
  Host b = open_host("mlx5_1");
  ASSERT_TRUE(a.pd && b.pd);
  // Nothing polls the receive CQ until the senders are done, so it has to hold all 256 completions
  // at once; 512 leaves room.
  Target t = make_target(b, kDcKey, /*cq_depth=*/2 * kReceives, /*srq_depth=*/kReceives);
  Region slots = make_region(b, kReceives * 64);
  Region tags = make_region(a, kReceives * 8);
  ASSERT_TRUE(t.qp && slots.mr && tags.mr);
  for (uint32_t i = 0; i < kReceives; ++i) {
    const uint64_t tag = 0x7a6000000000ull | i;
    memcpy(tags.data() + i * 8, &tag, 8);
    ASSERT_EQ(post_recv(t.srq.get(), slots, 64, i, i * 64), 0);
  }
  ibv_srq_attr lim{};
  // Armed with all 256 receives posted, so the count starts above 128 and falls through it once
  // while the sends take them.
  lim.srq_limit = kReceives / 2;
  ASSERT_EQ(ibv_modify_srq(t.srq.get(), &lim, IBV_SRQ_LIMIT), 0);
  std::vector<Initiator> dcis;
  std::vector<Ah> ahs;
  for (int i = 0; i < kThreads; ++i) {
    dcis.push_back(make_initiator(a));
    ahs.push_back(make_ah(a, b));
    ASSERT_TRUE(dcis.back().qp && ahs.back());
  }
  std::atomic<int> send_errors{0};
  // Holds the threads back until all exist; otherwise the first could finish before the last has
  // started.
  std::atomic<bool> go{false};
  std::vector<std::thread> senders;
  for (int th = 0; th < kThreads; ++th) {
    senders.emplace_back([&, th] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kSends; ++i) {
        Wr w;
        w.op = Op::Send;
        w.ah = ahs[th].get();
        w.dctn = t.dctn();
        w.local_addr = tags.addr() + (static_cast<uint64_t>(th) * kSends + i) * 8;
        w.lkey = tags.lkey();
        w.length = 8;
        w.wr_id = static_cast<uint64_t>(i);
        // A failed post becomes an empty result, so it is counted once and not polled for.
        auto c = post(dcis[th], w) == 0 ? poll_one(dcis[th].cq.get(), std::chrono::milliseconds(5000)) : std::nullopt;
        if (!c || c->status != IBV_WC_SUCCESS) ++send_errors;
      }
    });
  }
  go = true;
  for (auto& s : senders) s.join();
  ASSERT_EQ(send_errors.load(), 0);
  std::set<uint64_t> ids, landed;
  for (uint32_t n = 0; n < kReceives; ++n) {
    auto c = poll_one(t.recv_cq.get());
    ASSERT_TRUE(c) << n << " receive completions";
    ASSERT_EQ(c->status, IBV_WC_SUCCESS);
    ASSERT_EQ(c->byte_len, 8u);
    // Checked before wr_id is used as an offset into slots.
    ASSERT_LT(c->wr_id, kReceives);
    ids.insert(c->wr_id);
    uint64_t tag;
    memcpy(&tag, slots.data() + c->wr_id * 64, 8);
    landed.insert(tag);
  }
  EXPECT_TRUE(cq_empty(t.recv_cq.get()));
  EXPECT_EQ(ids.size(), kReceives) << "a receive was reported twice";
  EXPECT_EQ(landed.size(), kReceives) << "a send landed in another receive's buffer";
  auto ev = next_async_event(b.ctx.get(), 2000);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->event_type, IBV_EVENT_SRQ_LIMIT_REACHED);
  EXPECT_FALSE(next_async_event(b.ctx.get(), 50)) << "the limit fired more than once";
  ibv_srq_attr now{};
  ASSERT_EQ(ibv_query_srq(t.srq.get(), &now), 0);
  EXPECT_EQ(now.srq_limit, 0u);
}

TEST(ConcurrentPost, ConcurrentReceivePostsAreAllConsumable) {
  Pair p = make_pair();
  ASSERT_TRUE(p.ok());
  Region slots = make_region(p.b, kThreads * 16 * 64);
  Region local = make_region(p.a, 64);
  std::vector<std::thread> threads;
  std::atomic<int> errors{0};
  for (int th = 0; th < kThreads; ++th) {
    threads.emplace_back([&, th] {
      for (int i = 0; i < 16; ++i) {
        // Numbers run from 0 to 63 without overlap: thread 2, post 3 takes slot 35 at offset 2240.
        const uint64_t id = static_cast<uint64_t>(th * 16 + i);
        if (post_recv(p.target.srq.get(), slots, 64, id, id * 64) != 0) ++errors;
      }
    });
  }
  // Only the posts race; the sends that follow run on one thread and collect both completions each
  // time, so a gap points to the posting.
  for (auto& t : threads) t.join();
  ASSERT_EQ(errors.load(), 0);
  std::set<uint64_t> ids;
  for (int i = 0; i < kThreads * 16; ++i) {
    Wr w;
    w.op = Op::Send;
    w.ah = p.ah.get();
    w.dctn = p.target.dctn();
    w.local_addr = local.addr();
    w.lkey = local.lkey();
    w.length = 8;
    w.wr_id = static_cast<uint64_t>(i);
    ASSERT_EQ(post(p.dci, w), 0);
    auto sc = poll_one(p.dci.cq.get());
    ASSERT_TRUE(sc);
    ASSERT_EQ(sc->status, IBV_WC_SUCCESS) << ibv_wc_status_str(sc->status);
    auto rc = poll_one(p.target.recv_cq.get());
    ASSERT_TRUE(rc);
    ids.insert(rc->wr_id);
  }
  // If two racing posts had written the same queue entry, one number would be lost and fewer than
  // 64 distinct ones would come back.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * 16)) << "every posted slot was used once";
}

}  // namespace
}  // namespace sft
