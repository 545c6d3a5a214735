/* The public header as a C11 program sees it: record layouts, error numbers, and the calls
 * that need no node. */
#include "tavrin.h"

#include <stdalign.h>
#include <stdio.h>
#include <string.h>

/* Turns one expected offset into a compile-time check, so a shifted field stops the build before
   main can run. The stringized names make the message point at the field, as in
   "tavrin_config.cq_depth offset". */
#define OFFSET(type, field, value) _Static_assert(offsetof(type, field) == (value), #type "." #field " offset")

/* The last field starts at 84, which leaves 4 bytes up to 88, a multiple of the 8-byte alignment.
   The size check also catches a field appended at the end, which would leave every offset below
   unchanged. */
_Static_assert(sizeof(tavrin_config) == 88, "tavrin_config size");
_Static_assert(alignof(tavrin_config) == 8, "tavrin_config alignment");
OFFSET(tavrin_config, dci_count, 0);
OFFSET(tavrin_config, cq_depth, 8);
OFFSET(tavrin_config, reserved0, 12);
OFFSET(tavrin_config, dc_access_key, 16);
/* The fields from here to hop_limit sit one byte apart, so each is a single byte wide; reserved1
   then covers 29 to 31 and the next field starts at 32. */
OFFSET(tavrin_config, dci_timeout, 24);
OFFSET(tavrin_config, dci_retry_count, 25);
OFFSET(tavrin_config, dci_max_rd_atomic, 26);
OFFSET(tavrin_config, service_level, 27);
OFFSET(tavrin_config, hop_limit, 28);
OFFSET(tavrin_config, reserved1, 29);
OFFSET(tavrin_config, dci_send_queue_depth, 32);
OFFSET(tavrin_config, recv_slot_count, 36);
OFFSET(tavrin_config, recv_buf_size, 40);
OFFSET(tavrin_config, dct_min_rnr_timer, 48);
OFFSET(tavrin_config, reserved2, 49);
OFFSET(tavrin_config, initial_peer_credits, 52);
OFFSET(tavrin_config, credit_grant_batch, 56);
OFFSET(tavrin_config, credit_timeout_ms, 60);
OFFSET(tavrin_config, completion_timeout_ms, 64);
OFFSET(tavrin_config, max_write_retries, 68);
OFFSET(tavrin_config, inflight_bytes_max, 72);
OFFSET(tavrin_config, traffic_class, 76);
OFFSET(tavrin_config, reserved3, 77);
/* The initial and minimum values follow traffic_class, apart from inflight_bytes_max at 72.
   Grouping the three would move fields that callers already address by offset. */
OFFSET(tavrin_config, inflight_bytes_initial, 80);
OFFSET(tavrin_config, inflight_bytes_min, 84);

/* The counters are 8 bytes apart and the last starts at 96, so the record ends at 104. A counter
   inserted before the end would shift those after it. */
_Static_assert(sizeof(tavrin_stats) == 104, "tavrin_stats size");
_Static_assert(alignof(tavrin_stats) == 8, "tavrin_stats alignment");
OFFSET(tavrin_stats, writes_posted, 0);
OFFSET(tavrin_stats, writes_completed, 8);
OFFSET(tavrin_stats, flow_stalls, 16);
OFFSET(tavrin_stats, writes_in_flight, 24);
OFFSET(tavrin_stats, peer_msgs_sent, 32);
OFFSET(tavrin_stats, recv_completions, 40);
OFFSET(tavrin_stats, recv_errors, 48);
OFFSET(tavrin_stats, recv_reposts, 56);
OFFSET(tavrin_stats, lkey_registrations, 64);
OFFSET(tavrin_stats, grants_sent, 72);
OFFSET(tavrin_stats, grants_received, 80);
OFFSET(tavrin_stats, flow_waits, 88);
OFFSET(tavrin_stats, grant_failures, 96);

_Static_assert(sizeof(tavrin_nic_key) == 28, "tavrin_nic_key size");
_Static_assert(alignof(tavrin_nic_key) == 4, "tavrin_nic_key alignment");
OFFSET(tavrin_nic_key, gid, 0);
OFFSET(tavrin_nic_key, rkey, 16);
OFFSET(tavrin_nic_key, dctn, 20);
OFFSET(tavrin_nic_key, lid, 24);
OFFSET(tavrin_nic_key, reserved, 26);

/* The cross-host soak copies descriptors between hosts as raw bytes, so both sides must agree on
   this layout exactly. */
_Static_assert(sizeof(tavrin_buffer_desc) == 256, "tavrin_buffer_desc size");
_Static_assert(alignof(tavrin_buffer_desc) == 8, "tavrin_buffer_desc alignment");
OFFSET(tavrin_buffer_desc, id, 0);
OFFSET(tavrin_buffer_desc, addr, 8);
OFFSET(tavrin_buffer_desc, len, 16);
OFFSET(tavrin_buffer_desc, nic_count, 24);
/* Eight entries of 28 bytes take 224 bytes, so the array runs from 28 to 252, where reserved
   begins. A ninth entry would end at 280, beyond the 256-byte record. */
OFFSET(tavrin_buffer_desc, keys, 28);
OFFSET(tavrin_buffer_desc, reserved, 252);
_Static_assert(TAVRIN_MAX_DESC_NICS == 8, "descriptor NIC entries");

_Static_assert(sizeof(tavrin_peer_nic) == 24, "tavrin_peer_nic size");
_Static_assert(alignof(tavrin_peer_nic) == 4, "tavrin_peer_nic alignment");
OFFSET(tavrin_peer_nic, gid, 0);
/* dctn is at 16 here but at 20 in tavrin_nic_key, which has rkey in between, so one record cannot
   be copied over the other as a block. */
OFFSET(tavrin_peer_nic, dctn, 16);
OFFSET(tavrin_peer_nic, lid, 20);
OFFSET(tavrin_peer_nic, reserved, 22);

_Static_assert(sizeof(tavrin_write_op) == 64, "tavrin_write_op size");
_Static_assert(alignof(tavrin_write_op) == 8, "tavrin_write_op alignment");
OFFSET(tavrin_write_op, target, 0);
OFFSET(tavrin_write_op, src, 8);
OFFSET(tavrin_write_op, len, 16);
OFFSET(tavrin_write_op, remote_offset, 24);
/* The reserved tail fills 32 to 63. Batches pass these records as an array, so the 64-byte size is
   also the step from one operation to the next. */
OFFSET(tavrin_write_op, reserved, 32);
_Static_assert(TAVRIN_OP_COMPLETED == 0 && TAVRIN_OP_FAILED == 1 && TAVRIN_OP_NOT_ATTEMPTED == 2, "op statuses");
_Static_assert(TAVRIN_LOOP_IDLE_SPIN == 0 && TAVRIN_LOOP_IDLE_BLOCK == 1, "loop idle modes");

/* The error kinds' numbers never change: programs store and compare them. */
_Static_assert(TAVRIN_ERROR_NONE == 0, "error code");
_Static_assert(TAVRIN_ERROR_CONTEXT_FAILED == 1, "error code");
_Static_assert(TAVRIN_ERROR_DC_FAILED == 2, "error code");
_Static_assert(TAVRIN_ERROR_TRANSPORT_FAILED == 3, "error code");
_Static_assert(TAVRIN_ERROR_NO_ADDRESSES == 4, "error code");
_Static_assert(TAVRIN_ERROR_DC_NOT_SUPPORTED == 5, "error code");
_Static_assert(TAVRIN_ERROR_PEER_NOT_FOUND == 6, "error code");
_Static_assert(TAVRIN_ERROR_NO_NIC_AVAILABLE == 7, "error code");
_Static_assert(TAVRIN_ERROR_NO_DCI_AVAILABLE == 8, "error code");
_Static_assert(TAVRIN_ERROR_REGISTRATION_FAILED == 9, "error code");
_Static_assert(TAVRIN_ERROR_POOL_CANNOT_SERVE == 10, "error code");
_Static_assert(TAVRIN_ERROR_NIC_KEY_MISMATCH == 11, "error code");
_Static_assert(TAVRIN_ERROR_CREDIT_WAIT_TIMEOUT == 12, "error code");
_Static_assert(TAVRIN_ERROR_RECV_BUF_TOO_SMALL == 13, "error code");
_Static_assert(TAVRIN_ERROR_CONFIG_EXCEEDS_LIMIT == 14, "error code");
/* Version 1.2.3 gives 10203. The numbers keep version order only while minor and patch stay below
   100: 1.100.0 would give 20000, the same as 2.0.0. */
_Static_assert(TAVRIN_VERSION == TAVRIN_VERSION_MAJOR * 10000 + TAVRIN_VERSION_MINOR * 100 + TAVRIN_VERSION_PATCH,
               "one-number version");

static void on_receive(uint32_t imm, size_t nic_index) {
  (void)imm;
  (void)nic_index;
}
static void on_completion(uint64_t request_id, uint32_t status, size_t nic_index) {
  (void)request_id;
  (void)status;
  (void)nic_index;
}

int main(void) {
  /* Assigning the functions to the callback types makes the compiler compare their signatures with
     the header's; neither function is ever called. */
  tavrin_receive_cb r = on_receive;
  tavrin_completion_cb c = on_completion;
  (void)r;
  (void)c;

  char buf[16];
  /* The fill ensures that a terminator found at buf[0] was written by the call and was not there
     before. */
  memset(buf, 'x', sizeof buf);
  /* A fresh thread has no failure yet: length 0 and an empty string. */
  size_t n = tavrin_last_error(buf, sizeof buf);
  if (n != 0 || buf[0] != '\0') {
    fprintf(stderr, "fresh last error: length %zu, first byte %d\n", n, buf[0]);
    return 1;
  }
  /* With no buffer to fill, the call must still return the length, which is 0 because nothing has
     failed on this thread. */
  if (tavrin_last_error(NULL, 0) != 0) {
    fprintf(stderr, "NULL buffer changed the result\n");
    return 1;
  }
  if (tavrin_last_error_code() != TAVRIN_ERROR_NONE) {
    fprintf(stderr, "fresh last error kind: %u\n", (unsigned)tavrin_last_error_code());
    return 1;
  }

  /* The library this program runs with is the one the header came with. */
  uint32_t major = 99, minor = 99, patch = 99;
  const char* version = tavrin_version(&major, &minor, &patch);
  char expected[32];
  snprintf(expected, sizeof expected, "%d.%d.%d", TAVRIN_VERSION_MAJOR, TAVRIN_VERSION_MINOR, TAVRIN_VERSION_PATCH);
  /* The NULL test comes first because strcmp needs a real string. Text and numbers are both
     compared, so a library whose string disagrees with its own numbers fails too. */
  if (version == NULL || strcmp(version, expected) != 0 || major != TAVRIN_VERSION_MAJOR ||
      minor != TAVRIN_VERSION_MINOR || patch != TAVRIN_VERSION_PATCH) {
    fprintf(stderr, "library version %s (%u.%u.%u), header %s\n", version ? version : "(null)", (unsigned)major,
            (unsigned)minor, (unsigned)patch, expected);
    return 1;
  }
  return 0;
}
