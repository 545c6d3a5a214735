/*
 * tavrin: one-sided RDMA writes between hosts over the mlx5 DC transport.
 *
 * Conventions of this interface:
 *
 * 1. Handles are opaque values, not addresses: never dereference one. A node handle
 *    (tavrin_init .. tavrin_shutdown), a write-stream handle (tavrin_write_begin ..
 *    tavrin_write_end) and a send-pool handle (tavrin_create_send_pool ..
 *    tavrin_destroy_send_pool) belong to the host until it gives them back through that
 *    matching call.
 * 2. Buffer descriptor blocks (tavrin_buffer_desc) returned by the library live in memory of
 *    their node, 256 bytes each, and are released by tavrin_free_buffer or, at the latest,
 *    with their node by tavrin_shutdown. They are snapshots: the library reads back nothing
 *    from a block but its id. Descriptors may be copied and shipped to other nodes; only the
 *    block itself is given to tavrin_free_buffer. A released block reads as zeros. The
 *    descriptor of a buffer lent from the buffer pool reaches its whole pool buffer, and
 *    keeps reaching it after it is freed (see tavrin_allocate_buffer).
 * 3. Failures are reported by the result alone: NULL for pointers, -1 for int32_t statuses
 *    and int64_t keys, 0 for request ids, counts, DCT numbers and LIDs, -1 for the NUMA node.
 *    Nothing is thrown across this interface.
 * 4. tavrin_last_error copies the calling thread's last-error text: the name of the call
 *    that failed, " failed: ", then the reason. Only the calls that build, register, pool,
 *    write or acknowledge set it, and only when they fail for a reason other than a bad
 *    argument or handle; a successful call does not clear it; other threads never see it.
 *    tavrin_last_error_code gives the same failure's kind as a number (tavrin_error_code)
 *    that never changes meaning: sort failures by it, never by the wording of the text.
 * 5. Every call checks its handles without a lock and without reading through them. A handle
 *    already given back, one of another kind, or anything the library did not hand out is
 *    refused with the call's failure value (void calls do nothing), and so is a descriptor
 *    block released already or not of this node: releasing anything twice is harmless. A
 *    handle given back while another thread still uses it is a host error.
 * 6. The receive and completion callbacks run on the library's event-loop threads (one per
 *    NIC, named "tavrin-nic{index}"), possibly on several at once, never on a host thread.
 *    While a callback runs, its NIC receives nothing: a slow callback slows the writers to
 *    that NIC (they wait for credits or retry), it never loses their data. A callback may
 *    call any export of its node; what differs from a host thread is said at each one.
 *    Calls that only read or post (tavrin_nic_stats and the other queries,
 *    tavrin_send_completion, plain writes, registrations) behave as on a host thread. A
 *    notified write waits for credits that may be granted only through this very loop, so
 *    from a callback it can end in "credit wait timeout"; it never hangs.
 * 7. Records below have fixed layouts (little-endian, natural alignment); fields named
 *    reserved* are padding that the library neither reads nor relies on.
 * 8. All calls may be made from any thread, except that tavrin_shutdown must not overlap
 *    any other call on the same node.
 * 9. On the wire, besides the writes themselves, nodes send each other 40-byte control
 *    messages in host byte order whose first 4 bytes give the kind: 0 a completion notice,
 *    1 a credit grant, 2 a credit request (sent once by a writer that starts to wait for
 *    credits: the receiving NIC answers with the slots its host has acknowledged of that
 *    peer's writes, at the end of its loop's pass, and ignores requests from NICs of no
 *    registered peer). A node ignores kinds it does not know, so a writer facing one that
 *    does not answer requests still gets its credits from the grants between batches.
 */
#ifndef TAVRIN_H
#define TAVRIN_H

#include <stddef.h>
#include <stdint.h>

/* Version of this header, equal to that of the library it was installed with (the build
 * checks it; tavrin_version tells the library's at run time). The soname changes only with
 * TAVRIN_VERSION_MAJOR; a minor version adds functions under a symbol version node of its
 * own (TAVRIN_0.2 for those marked "since 0.2") and changes none of the earlier ones. */
#define TAVRIN_VERSION_MAJOR 0
#define TAVRIN_VERSION_MINOR 2
#define TAVRIN_VERSION_PATCH 0
/* One number for preprocessor comparisons: 0.2.0 is 200, 1.2.3 is 10203. */
#define TAVRIN_VERSION (TAVRIN_VERSION_MAJOR * 10000 + TAVRIN_VERSION_MINOR * 100 + TAVRIN_VERSION_PATCH)

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handles. */
typedef struct tavrin_node tavrin_node;
typedef struct tavrin_write_stream tavrin_write_stream;
typedef struct tavrin_send_pool tavrin_send_pool;

/* Tuning of every NIC context that tavrin_init opens; NULL there means the defaults, which
 * tavrin_default_config writes into a record (to change a few fields of). 88 bytes. A zero
 * in a field marked "0 ->" is replaced by the value shown. */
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
  uint32_t credit_grant_batch;     /* 56: slots per grant cycle, capped per peer (1024; 0 -> 1) */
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
  uint8_t gid[16];     /*  0: GID of the owner's NIC */
  uint32_t rkey;       /* 16: remote key of the buffer on that NIC */
  uint32_t dctn;       /* 20: DCT number of that NIC's DC target */
  uint16_t lid;        /* 24: LID of that NIC's port, 0 on Ethernet */
  uint8_t reserved[2]; /* 26: zero */
} tavrin_nic_key;

#define TAVRIN_MAX_DESC_NICS 8

/* A registered buffer as peers address it; shipped between nodes out of band.
 * 256 bytes, 8-byte aligned. */
typedef struct tavrin_buffer_desc {
  uint64_t id;                               /*   0: buffer id; low 32 bits announce writes */
  uint64_t addr;                             /*   8: start address in the owner's process */
  uint64_t len;                              /*  16: length in bytes */
  uint32_t nic_count;                        /*  24: valid entries of keys */
  tavrin_nic_key keys[TAVRIN_MAX_DESC_NICS]; /*  28: entry i for the owner's NIC i */
  uint8_t reserved[4];                       /* 252 */
} tavrin_buffer_desc;

/* A peer's NIC as tavrin_register_peer takes it. 24 bytes, 4-byte aligned. */
typedef struct tavrin_peer_nic {
  uint8_t gid[16];     /*  0: GID of the peer's NIC, as its descriptors carry it */
  uint32_t dctn;       /* 16: what the peer's tavrin_nic_dctn returns */
  uint16_t lid;        /* 20: what the peer's tavrin_nic_lid returns (0 on Ethernet) */
  uint8_t reserved[2]; /* 22: not read */
} tavrin_peer_nic;

/* Called once per write with immediate data received on a NIC: imm is the immediate as
 * received (the low 32 bits of the writer's request id), nic_index the local NIC. */
typedef void (*tavrin_receive_cb)(uint32_t imm, size_t nic_index);

/* Called once per completion notice received: the peer acknowledged the write with
 * request_id, passing status to its tavrin_send_completion. */
typedef void (*tavrin_completion_cb)(uint64_t request_id, uint32_t status, size_t nic_index);

/* ---- Lifecycle and NIC queries ---- */

/* Builds a node with one NIC per local address (an IP address, or an RDMA device name
 * optionally followed by port and GID index). NULL entries and entries that are not valid
 * UTF-8 are skipped; NIC i is the i-th entry kept. config may be NULL (defaults); it is copied
 * and not referenced afterwards. Returns the node handle, or NULL: with no address (addrs
 * NULL, count 0, nothing kept) without a last-error text, and when a NIC fails to open with
 * "tavrin_init failed: ..." as the last-error text. The event loops are not started. */
tavrin_node* tavrin_init(const char* const* addrs, size_t count, const tavrin_config* config);

/* Waits up to 2 s for writes with immediate still in flight, stops the event loops and
 * releases everything the node holds, its descriptor blocks included. NULL or anything but a
 * live node handle: nothing happens. The handle is refused afterwards. Must not overlap any
 * other call on the same node. From a callback of the node: the same, except that the
 * calling loop (and any other loop still in a callback) ends once its callback returns; the
 * callback must not use the node again. */
void tavrin_shutdown(tavrin_node* node);

/* Number of NICs of the node; 0 on failure. */
uint32_t tavrin_nic_count(tavrin_node* node);

/* LID of NIC nic's port (0 on Ethernet ports); 0 on failure or nic out of range. */
uint16_t tavrin_nic_lid(tavrin_node* node, uint32_t nic);

/* DCT number of NIC nic's DC target, which peers need to reach it; 0 on failure or nic out
 * of range. */
uint32_t tavrin_nic_dctn(tavrin_node* node, uint32_t nic);

/* NUMA node of NIC nic's device; -1 when unknown, on failure or nic out of range. */
int32_t tavrin_nic_numa_node(tavrin_node* node, size_t nic);

/* Copies NIC nic's 13 counters into *out; 0, or -1 (out NULL, bad handle, nic out of range;
 * *out untouched). */
int32_t tavrin_nic_stats(tavrin_node* node, uint32_t nic, tavrin_stats* out);

/* A new request id of this node (1, 2, ...; shared with buffer and send-region ids, so ids
 * never repeat within a node); 0 on failure. */
uint64_t tavrin_next_request_id(tavrin_node* node);

/* ---- Memory: buffers lent to peers ---- */

/* Maps size fresh bytes (or lends a buffer of the pool once tavrin_init_buffer_pool has
 * succeeded) and registers them on the node's first 8 NICs. Returns a new descriptor block,
 * released by tavrin_free_buffer; NULL for size 0 or a bad handle (no last-error text), or
 * NULL with "tavrin_allocate_buffer failed: ..." set. Takes a new id even when it fails.
 *
 * A buffer lent from the pool shares the one registration of its pool buffer: its
 * descriptor's keys reach the whole pool buffer (buf_size bytes from addr), not only size
 * bytes (a 100-byte loan of a 65536-byte pool buffer accepts a write at offset 1000), and
 * after tavrin_free_buffer a copy of the old descriptor held by a peer still writes into
 * whichever loan gets that pool buffer next. Hosts that do not trust each other must not
 * share a pool: give them buffers of their own (no pool), whose registration ends with
 * tavrin_free_buffer. */
tavrin_buffer_desc* tavrin_allocate_buffer(tavrin_node* node, size_t size);

/* Registers the host's memory [addr, addr + len) (host or GPU memory) on the node's first 8
 * NICs; the memory stays the host's. Returns a new descriptor block, or NULL: for addr NULL,
 * len 0 or a bad handle without a last-error text, and with "tavrin_register_buffer
 * failed: ..." when a NIC refuses the range. Takes a new id even when it fails. */
tavrin_buffer_desc* tavrin_register_buffer(tavrin_node* node, void* addr, size_t len);

/* Frees the buffer desc->id (deregistered on every NIC; unmapped when the library mapped it,
 * given back to the pool when lent from it) and releases the block, even when that id is no
 * longer live. desc NULL, a bad handle, or desc not a live block of this node (released
 * already, another node's, a copy): nothing is released, the block included. Sets no
 * last-error text. */
void tavrin_free_buffer(tavrin_node* node, tavrin_buffer_desc* desc);

/* Frees the buffer with this id, if live. Releases no descriptor block: a block obtained for
 * that buffer must still be given to tavrin_free_buffer. Sets no last-error text. Send
 * regions also hold an id internally (never handed out); freeing by such an id does nothing,
 * and the region stays registered until tavrin_shutdown. */
void tavrin_free_buffer_by_id(tavrin_node* node, uint64_t id);

/* ---- Memory: buffer pool, send pools and send regions ---- */

/* Maps and registers count buffers of buf_size bytes each on the node's first 8 NICs, from
 * which every later tavrin_allocate_buffer is lent (up to buf_size bytes; no fallback to
 * fresh memory). Once per node: 0, or -1. count or buf_size 0, or a bad handle: -1 without a
 * last-error text; otherwise failures (a pool already in place included) set
 * "tavrin_init_buffer_pool failed: ..." and leave nothing mapped or registered. */
int32_t tavrin_init_buffer_pool(tavrin_node* node, size_t count, size_t buf_size);

/* Makes slab_count slabs of slab_size bytes in one mapping (huge pages when the system has
 * them), registered on NIC 0 and listed there as a send region, so that writes from a slab
 * through NIC 0 need no registration. Returns the host's pool handle, released by
 * tavrin_destroy_send_pool, or NULL: for a zero count or size or a bad handle without a
 * last-error text, otherwise with "tavrin_create_send_pool failed: ..." set. */
tavrin_send_pool* tavrin_create_send_pool(tavrin_node* node, size_t slab_count, size_t slab_size);

/* Gives up the host's pool handle. The node keeps the pool (slabs, registration, send
 * region) until tavrin_shutdown. NULL or anything but a live pool handle: nothing happens. */
void tavrin_destroy_send_pool(tavrin_send_pool* pool);

/* A free slab of the pool (slab_size bytes), or NULL when every slab is taken or pool is
 * NULL or not a live pool handle. Sets no last-error text. */
void* tavrin_pool_get(tavrin_send_pool* pool);

/* Gives back the slab that contains ptr. NULL pool or ptr, or a pointer that is not a taken
 * slab of this pool: nothing happens. */
void tavrin_pool_put(tavrin_send_pool* pool, void* ptr);

/* Registers the host's memory [addr, addr + len) on every NIC of the node and lists it as a
 * send region on each, until tavrin_shutdown. Returns NIC 0's local key (zero-extended), or
 * -1: for addr NULL, len 0 or a bad handle without a last-error text, otherwise with
 * "tavrin_register_send_region failed: ..." set; nothing stays registered or listed then. */
int64_t tavrin_register_send_region(tavrin_node* node, void* addr, size_t len);

/* As tavrin_register_send_region on NIC nic alone; returns that NIC's local key, or -1
 * ("tavrin_register_send_region_on_nic failed: ..." for nic out of range too). */
int64_t tavrin_register_send_region_on_nic(tavrin_node* node, void* addr, size_t len, size_t nic);

/* ---- Peers, transfers and callbacks ---- */

/* Registers (or replaces) the peer node_id with its NICs, entry i being the peer's NIC i.
 * Ignored for node_id NULL, empty or not valid UTF-8, nics NULL, count 0 or a bad handle.
 * Sets no last-error text. */
void tavrin_register_peer(tavrin_node* node, const char* node_id, const tavrin_peer_nic* nics, size_t count);

/* Writes len bytes from src to target->addr + remote_offset and returns when the write has
 * completed: 0, or -1. A NIC is picked round-robin (one cursor shared with
 * tavrin_write_begin). notify != 0 makes it a write with immediate (the low 32 bits of
 * target->id), which costs one credit and is reported to the peer's receive callback.
 * target NULL, src NULL, len 0 or a bad handle: -1 without a last-error text; otherwise
 * failures set "tavrin_write_one failed: ...". len must be below 4 GiB and the destination
 * address must not wrap around 2^64; such writes are refused before anything is posted. */
int32_t tavrin_write_one(tavrin_node* node, const tavrin_buffer_desc* target, const void* src, size_t len,
                         uint64_t remote_offset, int notify);

/* As tavrin_write_one on local NIC nic (which does not advance the round-robin cursor);
 * failures set "tavrin_write_one_on_nic failed: ...". */
int32_t tavrin_write_one_on_nic(tavrin_node* node, size_t nic, const tavrin_buffer_desc* target, const void* src,
                                size_t len, uint64_t remote_offset, int notify);

/* Opens a stream of writes into target on a round-robin NIC; text must be a NUL-terminated
 * string and is otherwise unused. Returns the stream handle, released by tavrin_write_end,
 * or NULL: for text or target NULL or a bad handle without a last-error text, otherwise with
 * "tavrin_write_begin failed: ..." set. Takes no credit or window. */
tavrin_write_stream* tavrin_write_begin(tavrin_node* node, const char* text, const tavrin_buffer_desc* target);

/* Writes one chunk of a stream at remote_offset into its target and returns when it has
 * completed: 0, or -1 (src NULL, len 0, bad node or stream handle: no last-error text;
 * otherwise "tavrin_write_chunk failed: ..."). Limits as tavrin_write_one. Each notified
 * chunk costs a credit and is reported at the peer with the same immediate. The stream stays
 * open either way; one stream must not be used by two threads at once. */
int32_t tavrin_write_chunk(tavrin_node* node, tavrin_write_stream* stream, const void* src, size_t len,
                           uint64_t remote_offset, int notify);

/* Releases a stream handle (nothing is in flight: every chunk completed in its call). NULL or
 * anything but a live stream handle: nothing happens. */
void tavrin_write_end(tavrin_write_stream* stream);

/* Acknowledges the write request_id received from peer_id by sending it a completion notice
 * with status, waiting up to 30 s for the send: 0, or -1. peer_id NULL, empty or not valid
 * UTF-8, or a bad handle: -1 without a last-error text; otherwise failures (an unknown peer
 * included) set "tavrin_send_completion failed: ...". */
int32_t tavrin_send_completion(tavrin_node* node, const char* peer_id, uint64_t request_id, uint32_t status);

/* Install (or, with NULL, remove) the host callbacks; the event loops use the new one from
 * their next event on. A bad handle: nothing happens. */
void tavrin_set_receive_callback(tavrin_node* node, tavrin_receive_cb callback);
void tavrin_set_completion_callback(tavrin_node* node, tavrin_completion_cb callback);

/* Starts one event-loop thread per NIC ("tavrin-nic{index}"); nothing happens if they run.
 * Stopping returns once every loop thread has ended; the loops may be started again. A bad
 * handle: nothing happens. A NIC never runs two loops at once: a loop started while the
 * previous one is still in a callback takes over when that callback returns.
 * From a callback: stopping returns at once, without waiting for any loop; the calling loop
 * ends when its callback returns, the others when their current callback (if any) returns.
 * Starting from a callback (after such a stop, or while a host thread is stopping) starts
 * new loops as above; the calling loop still ends when its callback returns.
 * An idle loop looks at its NIC every 10 us, sleeping in between with a 1 ns timer slack.
 * After each arrival (notified write, notice or grant) it keeps looking without sleeping for
 * TAVRIN_LOOP_SPIN_US microseconds (environment, read once per process: decimal, at most
 * 1000000; default 100; 0 switches the spin off; other text keeps the default), yielding its
 * core every 2 us so that a host thread sharing that core is not held up. A loop thus answers
 * within a microsecond or two while a conversation goes on and within about 10 us after a
 * pause; what the sleeps cost an idle node is in README.md. In the idle mode "block"
 * (tavrin_set_loop_idle, or TAVRIN_LOOP_IDLE=block for every node of a process) a loop whose
 * NIC has had no arrival for TAVRIN_LOOP_QUIET_US microseconds (environment, read once per
 * process, as TAVRIN_LOOP_SPIN_US; default 1000) sleeps on its receive CQ's completion
 * channel instead, and costs no CPU until something arrives. */
void tavrin_start_event_loops(tavrin_node* node);
void tavrin_stop_event_loops(tavrin_node* node);

/* Copies the calling thread's last-error text into buf (at most len - 1 bytes, then a NUL)
 * when buf is not NULL and len > 0; returns the text's full length either way. The copy
 * may end inside a multi-byte character. */
size_t tavrin_last_error(char* buf, size_t len);

/* ---- Since 0.2 ---- */

/* The kind of a failure that set the last-error text. The values are fixed: a later release
 * adds kinds with new numbers and never renumbers or reuses one, so hosts may store them and
 * compare them across releases. A host must expect numbers it does not know (a newer
 * library's kinds) and treat them as a failure of no particular kind. */
typedef enum tavrin_error_code {
  TAVRIN_ERROR_NONE = 0,                  /* no failure set a text on this thread yet */
  TAVRIN_ERROR_CONTEXT_FAILED = 1,        /* "context error": a device, port, GID or PD */
  TAVRIN_ERROR_DC_FAILED = 2,             /* "DC error": a DC target or initiator, their queues */
  TAVRIN_ERROR_TRANSPORT_FAILED = 3,      /* "transport error": a post, completion or address handle */
  TAVRIN_ERROR_NO_ADDRESSES = 4,          /* "no RDMA addresses provided" */
  TAVRIN_ERROR_DC_NOT_SUPPORTED = 5,      /* "DC transport not supported ..." */
  TAVRIN_ERROR_PEER_NOT_FOUND = 6,        /* "peer not found" */
  TAVRIN_ERROR_NO_NIC_AVAILABLE = 7,      /* "no NIC available" */
  TAVRIN_ERROR_NO_DCI_AVAILABLE = 8,      /* "no DCI available" */
  TAVRIN_ERROR_REGISTRATION_FAILED = 9,   /* "buffer registration failed" */
  TAVRIN_ERROR_POOL_CANNOT_SERVE = 10,    /* "buffer pool cannot serve request" */
  TAVRIN_ERROR_NIC_KEY_MISMATCH = 11,     /* "NIC key mismatch" */
  TAVRIN_ERROR_CREDIT_WAIT_TIMEOUT = 12,  /* "credit wait timeout" */
  TAVRIN_ERROR_RECV_BUF_TOO_SMALL = 13,   /* "recv_buf_size ... is smaller than ..." */
  TAVRIN_ERROR_CONFIG_EXCEEDS_LIMIT = 14  /* "unsupported configuration": beyond the device */
} tavrin_error_code;

/* The kind (a tavrin_error_code value) of the calling thread's last failure, the one whose
 * text tavrin_last_error copies: set and kept exactly as that text is, per thread, not
 * cleared by a successful call; TAVRIN_ERROR_NONE while the thread has no text. */
uint32_t tavrin_last_error_code(void);

/* Fills *out with the defaults, the record tavrin_init uses when given NULL: the values shown
 * in tavrin_config above, the reserved bytes zero. The fields marked "0 ->" stay 0 (so their
 * replacement values apply) and traffic_class is 0 (detect). 0, or -1 for out NULL. */
int32_t tavrin_default_config(tavrin_config* out);

/* The version of the library running, which may be newer than the header a program was built
 * with: stores its parts through those of major, minor and patch that are not NULL and returns
 * it as text ("0.2.0"), a static string never to be freed. */
const char* tavrin_version(uint32_t* major, uint32_t* minor, uint32_t* patch);

/* One operation of tavrin_write_batch: len bytes from src to target->addr + remote_offset.
 * 64 bytes, 8-byte aligned. */
typedef struct tavrin_write_op {
  const tavrin_buffer_desc* target; /*  0: where the bytes go */
  const void* src;                  /*  8: where they come from */
  uint64_t len;                     /* 16: bytes, 1 to 4294967295 */
  uint64_t remote_offset;           /* 24: from target->addr */
  uint8_t reserved[32];             /* 32: not read; zero them for later releases */
} tavrin_write_op;

/* What became of one operation of tavrin_write_batch. */
typedef enum tavrin_op_status {
  TAVRIN_OP_COMPLETED = 0,     /* every byte is in place */
  TAVRIN_OP_FAILED = 1,        /* failed: its remote bytes are undefined (some may be written) */
  TAVRIN_OP_NOT_ATTEMPTED = 2  /* nothing of it took effect: never posted, or dropped unexecuted
                                  behind a failure and not posted again */
} tavrin_op_status;

/* Performs ops[0 .. count) and returns when each has completed or failed: 0 when all
 * completed, else -1 with "tavrin_write_batch failed: operation {index}: {reason}" for the
 * lowest-index failed operation (and its kind in tavrin_last_error_code). status, when not
 * NULL, gets one tavrin_op_status per operation, whatever the result.
 *
 * The operations of one target (the same buffer: id, address and first key entry) go in order
 * through one NIC and one initiator, as chains of work requests; the targets take the NICs
 * round-robin, one each (the cursor of tavrin_write_one). Every operation's bytes pass the
 * peer's window as a single write's do, and a batch larger than the window proceeds as its
 * own completions free room. A failed request is retried as a single write is; requests
 * dropped behind it are posted again after the initiator is re-armed, each counted as a retry
 * in flow_stalls. With notify != 0 each target is announced once: its last operation is
 * written with immediate data (the low 32 bits of target->id), after every other byte of
 * that target, for one credit, and the peer's receive callback runs once all its bytes are
 * in place; a target of which any operation failed is not announced and costs no credit.
 *
 * ops NULL, count 0, or an operation with target or src NULL or len 0, or a bad handle: -1
 * without a last-error text; an operation of 4 GiB or more, one whose destination wraps
 * around 2^64, or a target without key entries is refused with its text. Either way nothing
 * is posted and every status is TAVRIN_OP_NOT_ATTEMPTED. From a callback: as tavrin_write_one
 * (convention 6). Since 0.2. */
int32_t tavrin_write_batch(tavrin_node* node, const tavrin_write_op* ops, size_t count, int notify,
                           uint32_t* status);

/* What a node's event loops do once their NIC is quiet. */
typedef enum tavrin_loop_idle {
  TAVRIN_LOOP_IDLE_SPIN = 0, /* look again every 10 us (the default) */
  TAVRIN_LOOP_IDLE_BLOCK = 1 /* after TAVRIN_LOOP_QUIET_US without arrivals, sleep on the
                                receive CQ's completion channel until something arrives */
} tavrin_loop_idle;

/* Sets the idle mode (a tavrin_loop_idle value) of node's event loops, from their next start;
 * a node begins with the mode TAVRIN_LOOP_IDLE names ("spin" or "block"; read once per
 * process; other text or none: spin). A sleeping loop wakes for every arrival, for its stop
 * and when an acknowledgement (tavrin_send_completion) makes a credit grant due; a notified
 * write then reaches the receive callback after a thread wake-up (a few microseconds more
 * than a spinning loop's answer). 0, or -1 without a last-error text when mode is no
 * tavrin_loop_idle value, node is no node handle, or the loops run (stop them first).
 * Since 0.2. */
int32_t tavrin_set_loop_idle(tavrin_node* node, uint32_t mode);

#ifdef __cplusplus
}
#endif

#endif /* TAVRIN_H */
