/*
 * Control interface of the software DC fabric.
 *
 * The fabric is a stand-in for rdma-core's libibverbs.so.1 and libmlx5.so.1 that emulates
 * mlx5 devices with DC support, within one process and across processes of one machine.
 * Verbs programs use it through the rdma-core headers unchanged; this header adds what
 * only tests need: fault injection and live-object counters. Both are per process.
 * The functions are exported by the fabric's libibverbs.so.1.
 */
#ifndef SOFTFABRIC_H
#define SOFTFABRIC_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Name of the environment variable that names a topology file. */
#define SF_TOPOLOGY_ENV "SOFTFABRIC_TOPOLOGY"

/* Operations whose calls can be made to fail. */
enum sf_op {
  SF_OP_OPEN_DEVICE,     /* ibv_open_device */
  SF_OP_ALLOC_PD,        /* ibv_alloc_pd */
  SF_OP_REG_MR,          /* ibv_reg_mr */
  SF_OP_CREATE_CQ,       /* ibv_create_cq, ibv_create_cq_ex */
  SF_OP_CREATE_SRQ,      /* ibv_create_srq */
  SF_OP_CREATE_QP,       /* ibv_create_qp, mlx5dv_create_qp */
  SF_OP_MODIFY_RESET,    /* ibv_modify_qp to RESET */
  SF_OP_MODIFY_INIT,     /* ibv_modify_qp to INIT */
  SF_OP_MODIFY_RTR,      /* ibv_modify_qp to RTR */
  SF_OP_MODIFY_RTS,      /* ibv_modify_qp to RTS */
  SF_OP_CREATE_AH,       /* ibv_create_ah */
  SF_OP_POST_SEND,       /* ibv_wr_complete, ibv_post_send */
  SF_OP_POST_SRQ_RECV,   /* ibv_post_srq_recv */
  SF_OP_QUERY_GID,       /* ibv_query_gid, _ibv_query_gid_ex (ibv_query_gid_ex), ibv_query_gid_type;
                            not _ibv_query_gid_table */
  SF_OP_QUERY_PORT,      /* ibv_query_port */
  SF_OP_GET_DEVICE_LIST, /* ibv_get_device_list */
  SF_OP_COUNT
};

/* Live verbs objects created by this process and not yet destroyed. */
enum sf_obj { SF_OBJ_CONTEXT, SF_OBJ_PD, SF_OBJ_MR, SF_OBJ_CQ, SF_OBJ_SRQ, SF_OBJ_QP, SF_OBJ_AH, SF_OBJ_COUNT };

/* The next `count` calls of `op` fail with errno `err` and the verb's failure value
 * (for a post: the verb returns `err`). */
void sf_fail_next(enum sf_op op, unsigned count, int err);

/* The `k`-th call of `op` from now (k >= 1; 1 is the next call) fails once with errno `err`
 * and the verb's failure value; the calls before it succeed and are not counted against
 * sf_fail_next. A new call for the same `op` replaces the pending one; k 0 disarms it.
 * Walking k = 1, 2, ... over a sequence of calls until the sequence succeeds reaches every
 * call of `op` in it. */
void sf_fail_at(enum sf_op op, unsigned k, int err);

/* Calls of `op` still to come before the pending sf_fail_at fault fires: 0 once it has
 * fired (or when none is pending). A walk stops at the first k whose fault did not fire. */
unsigned sf_fail_at_pending(enum sf_op op);

/* The next `count` send work requests posted by this process are not executed; each
 * completes on its send CQ with `status` (an enum ibv_wc_status) and `vendor_err`, and
 * its QP moves to the error state, as on hardware. */
void sf_complete_next_with(unsigned count, int status, uint32_t vendor_err);

/* The next `count` send work requests posted by this process are executed, but their
 * send completions never appear, so the poster times out. */
void sf_withhold_next_completions(unsigned count);

/* Every send completion of this process appears `usec` microseconds after its work
 * request was executed; 0 restores immediate completions. */
void sf_delay_completions(uint64_t usec);

/* While `on` is nonzero, every ibv_req_notify_cq of this process waits, before it arms its
 * CQ, until the hold is lifted (sf_hold_arming(0)); sf_arming_held() counts the callers that
 * wait now. Lets a test place completions between a consumer's last poll and its arming. */
void sf_hold_arming(int on);
unsigned sf_arming_held(void);

/* Clears every pending fault and delay (sf_fail_next, sf_fail_at and the completion faults). */
void sf_reset_faults(void);

/* Number of live objects of `kind` in this process. */
long sf_live_objects(enum sf_obj kind);
/* Number of memory regions this process deregistered after the memory under them had been
 * unmapped (ibv_dereg_mr checks the first and the last page). Hardware lets this pass; it is
 * counted so that tests can hold owners to releasing registrations before their memory. */
long sf_unmapped_deregistrations(void);
/* Number of this process's DCTs that were destroyed while a delivery of another live process
 * (stopped, or slow) was still inside them: each keeps its target and the rings of the SRQ and
 * receive CQ it named (even once those are destroyed) until that delivery ends or its process
 * dies, so a late delivery touches no memory that a newer object took. */
long sf_held_targets(void);

/* How often a peer's lock file is looked at as well as its liveness mutex (the fallback for
 * a lost owner-dead mark), in microseconds; 0 restores the default of 100 ms. */
void sf_set_liveness_fallback(uint64_t usec);

/* This process's shared arena, where CQ and SRQ rings live: bytes handed out to live
 * objects, bytes backed by memory (the arena grows as objects are created and gives whole
 * free pages back as they are destroyed) and the size it may reach. */
struct sf_arena_usage {
  uint64_t in_use;
  uint64_t resident;
  uint64_t limit;
};

/* Fills `out`; 0, or -1 (errno EINVAL) when `out` is NULL. */
int sf_query_arena(struct sf_arena_usage* out);

/* Lets the objects in this process's arena span `bytes` at most (0: the default, about 16 GiB), so tests
 * reach exhaustion (creations failing with ENOMEM) quickly. */
void sf_set_arena_limit(uint64_t bytes);

/* Writes, below `root`, a sysfs tree describing the current topology (class/infiniband,
 * devices/system/node), to be used as a fixture for discovery code. 0 or -1 (errno). */
int sf_write_sysfs_fixture(const char* root);

/* One IP address of a network interface of the topology (what getifaddrs would list on the
 * emulated hosts), to build interface lists for discovery code. */
struct sf_netdev_addr {
  char ifname[16];  /* interface name, NUL-terminated */
  unsigned ifindex; /* as reported in ibv_gid_entry.ndev_ifindex */
  int family;       /* AF_INET or AF_INET6 */
  uint8_t addr[16]; /* 4 bytes (AF_INET, network order) or 16 bytes */
  char device[64];  /* RDMA device whose port the interface belongs to */
  uint8_t port;     /* that port's number */
};

/* Fills up to `max` entries and returns the total number of (interface, address) pairs of
 * the topology (call with max 0 to size the array); -1 (errno EINVAL) if the topology is
 * invalid. */
int sf_list_netdev_addrs(struct sf_netdev_addr* out, int max);

#ifdef __cplusplus
}
#endif

#endif
