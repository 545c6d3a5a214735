/*
 * tavrin: one-sided RDMA writes between hosts over the mlx5 DC transport.
 *
 * Conventions of this interface:
 *
 * 1. Handles are opaque. A node handle (tavrin_init .. tavrin_shutdown), a write-stream
 *    handle (tavrin_write_begin .. tavrin_write_end) and a send-pool handle
 *    (tavrin_create_send_pool .. tavrin_destroy_send_pool) belong to the host until it gives
 *    them back through that matching call; using one afterwards is a host error.
 * 2. Buffer descriptor blocks (tavrin_buffer_desc) returned by the library are allocated by
 *    it and released only by tavrin_free_buffer. They are snapshots: the library reads back
 *    nothing from a block but its id. Descriptors may be copied and shipped to other nodes.
 * 3. Failures are reported by the result alone: NULL for pointers, -1 for int32_t statuses
 *    and int64_t keys, 0 for request ids, counts, DCT numbers and LIDs, -1 for the NUMA node.
 *    Nothing is thrown across this interface.
 * 4. tavrin_last_error copies the calling thread's last-error text: the name of the call
 *    that failed, " failed: ", then the reason. Only the calls that build, register, pool,
 *    write or acknowledge set it, and only when they fail for a reason other than a bad
 *    argument or handle; a successful call does not clear it; other threads never see it.
 * 5. Node and write-stream handles start with a magic word that each call checks. The check
 *    catches stray pointers, not use after release: a released handle may still pass it.
 * 6. The receive and completion callbacks run on the library's event-loop threads (one per
 *    NIC, named "tavrin-nic{index}"), possibly on several at once, never on a host thread.
 * 7. Records below have fixed layouts (little-endian, natural alignment); fields named
 *    reserved* are padding that the library neither reads nor relies on.
 * 8. All calls may be made from any thread, except that tavrin_shutdown must not overlap
 *    any other call on the same node.
 */
#ifndef TAVRIN_H
#define TAVRIN_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handles. */
typedef struct tavrin_node tavrin_node;
typedef struct tavrin_write_stream tavrin_write_stream;
typedef struct tavrin_send_pool tavrin_send_pool;

/* Tuning of every NIC context that tavrin_init opens; NULL there means the defaults.
 * 88 bytes. A zero in a field marked "0 ->" is replaced by the value shown. */
typedef struct tavrin_config {
  uint64_t dci_count;              /*  0: DC initiators per NIC (256) */
  uint32_t cq_depth;               /*  8: entries per completion queue (256) */
  uint8_t reserved0[4];            /* 12 */
  uint64_t dc_access_key;          /* 16: DC access key, equal on all nodes */
  uint8_t dci_timeout;             /* 24: local ACK timeout code (14) */
  uint8_t dci_retry_count;         /* 25: transport retry count (7) */
  uint8_t dci_max_rd_atomic;       /* 26: outstanding reads/atomics (16) */
  uint8_t service_level;           /* 27: service level / Ethernet priority (0) */
  uint8_t hop_limit;               /* 28: GRH hop limit (64) */
  uint8_t reserved1[3];            /* 29 */
  uint32_t dci_send_queue_depth;   /* 32: send queue depth of each initiator (256) */
  uint32_t recv_slot_count;        /* 36: receive slots per NIC (8192) */
  uint64_t recv_buf_size;          /* 40: bytes per receive slot, at least 40 (64) */
  uint8_t dct_min_rnr_timer;       /* 48: minimum RNR NAK timer code (24) */
  uint8_t reserved2[3];            /* 49 */
  uint32_t initial_peer_credits;   /* 52: credits a new peer starts with (8192) */
  uint32_t credit_grant_batch;     /* 56: slots per round of credit grants (1024; 0 -> 1) */
  uint32_t credit_timeout_ms;      /* 60: longest credit/window wait (5000; 0: no wait) */
  uint32_t completion_timeout_ms;  /* 64: longest wait for one write (5000; 0 -> 1) */
  uint32_t max_write_retries;      /* 68: retries of a failed write (2) */
  uint32_t inflight_bytes_max;     /* 72: peer window upper bound (0 -> 32 MiB) */
  uint8_t traffic_class;           /* 76: GRH traffic class (0: detect lossless RoCE) */
  uint8_t reserved3[3];            /* 77 */
  uint32_t inflight_bytes_initial; /* 80: peer window start (0 -> 4 MiB) */
  uint32_t inflight_bytes_min;     /* 84: peer window lower bound (0 -> 512 KiB) */
} tavrin_config;

/* Counters of one NIC, filled by tavrin_nic_stats. 104 bytes. Each field is read on its
 * own; the record is not one atomic snapshot. */
typedef struct tavrin_stats {
  uint64_t writes_posted;      /* writes with immediate posted */
  uint64_t writes_completed;   /* writes with immediate completed successfully */
  uint64_t flow_stalls;        /* credit acquisitions that waited, plus write retries */
  uint64_t writes_in_flight;   /* writes with immediate posted, not yet completed (now) */
  uint64_t peer_msgs_sent;     /* control messages sent successfully */
  uint64_t recv_completions;   /* receive completions handled */
  uint64_t recv_errors;        /* receive completions with an error status */
  uint64_t recv_reposts;       /* receive slots reposted */
  uint64_t lkey_registrations; /* on-demand registrations of local source buffers */
  uint64_t grants_sent;        /* credit grants sent successfully */
  uint64_t grants_received;    /* credit grants received */
  uint64_t flow_waits;         /* credit or window acquisitions that waited */
  uint64_t grant_failures;     /* credit grants whose send failed */
} tavrin_stats;

/* One NIC's entry of a buffer descriptor. 28 bytes, 4-byte aligned. */
typedef struct tavrin_nic_key {
  uint8_t gid[16];      /*  0: GID of the owner's NIC */
  uint32_t rkey;        /* 16: remote key of the buffer on that NIC */
  uint32_t dctn;        /* 20: DCT number of that NIC's DC target */
  uint16_t lid;         /* 24: LID of that NIC's port, 0 on Ethernet */
  uint8_t reserved[2];  /* 26: zero */
} tavrin_nic_key;

#define TAVRIN_MAX_DESC_NICS 8

/* A registered buffer as peers address it; shipped between nodes out of band.
 * 256 bytes, 8-byte aligned. */
typedef struct tavrin_buffer_desc {
  uint64_t id;                                 /*   0: buffer id; low 32 bits announce writes */
  uint64_t addr;                               /*   8: start address in the owner's process */
  uint64_t len;                                /*  16: length in bytes */
  uint32_t nic_count;                          /*  24: valid entries of keys */
  tavrin_nic_key keys[TAVRIN_MAX_DESC_NICS];   /*  28: entry i for the owner's NIC i */
  uint8_t reserved[4];                         /* 252 */
} tavrin_buffer_desc;

/* A peer's NIC as tavrin_register_peer takes it. 24 bytes, 4-byte aligned. */
typedef struct tavrin_peer_nic {
  uint8_t gid[16];      /*  0: GID of the peer's NIC, as its descriptors carry it */
  uint32_t dctn;        /* 16: what the peer's tavrin_nic_dctn returns */
  uint16_t lid;         /* 20: what the peer's tavrin_nic_lid returns (0 on Ethernet) */
  uint8_t reserved[2];  /* 22: not read */
} tavrin_peer_nic;

/* Called once per write with immediate data received on a NIC: imm is the immediate as
 * received (the low 32 bits of the writer's request id), nic_index the local NIC. */
typedef void (*tavrin_receive_cb)(uint32_t imm, size_t nic_index);

/* Called once per completion notice received: the peer acknowledged the write with
 * request_id, passing status to its tavrin_send_completion. */
typedef void (*tavrin_completion_cb)(uint64_t request_id, uint32_t status, size_t nic_index);

/* Copies the calling thread's last-error text into buf (at most len - 1 bytes, then a NUL)
 * when buf is not NULL and len > 0; returns the text's full length either way. The copy
 * may end inside a multi-byte character. */
size_t tavrin_last_error(char* buf, size_t len);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_H */
