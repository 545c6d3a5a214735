/* Every export of the public header called from C, as a host would: two nodes of one process
 * on the fabric's mlx5_0 and mlx5_1 learn each other from buffer descriptors, write into each
 * other's buffers from every kind of source memory, acknowledge and read their counters. */
#define _POSIX_C_SOURCE 200809L /* nanosleep */

#include "tavrin.h"

#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define CHECK(cond)                                                                                 \
  do {                                                                                              \
    if (!(cond)) {                                                                                  \
      char text_[512];                                                                              \
      tavrin_last_error(text_, sizeof text_);                                                       \
      fprintf(stderr, "%s:%d: %s failed (last error: \"%s\")\n", __FILE__, __LINE__, #cond, text_); \
      return 1;                                                                                     \
    }                                                                                               \
  } while (0)

static atomic_int receives;
static atomic_uint last_imm;
static atomic_int completions;
static atomic_uint last_status;
static _Atomic uint64_t last_completed;

static void on_receive(uint32_t imm, size_t nic_index) {
  (void)nic_index;
  atomic_store(&last_imm, imm);
  atomic_fetch_add(&receives, 1);
}

static void on_completion(uint64_t request_id, uint32_t status, size_t nic_index) {
  (void)nic_index;
  atomic_store(&last_completed, request_id);
  atomic_store(&last_status, status);
  atomic_fetch_add(&completions, 1);
}

/* Waits up to 10 s for *counter to reach at least `want`. */
static int reaches(atomic_int* counter, int want) {
  const struct timespec pause = {0, 1000000};
  for (int i = 0; i < 10000; ++i) {
    if (atomic_load(counter) >= want) return 1;
    nanosleep(&pause, NULL);
  }
  return 0;
}

/* What a peer needs to reach NIC 0 of `node`, whose GID `desc` carries. */
static tavrin_peer_nic peer_nic(tavrin_node* node, const tavrin_buffer_desc* desc) {
  tavrin_peer_nic nic;
  memset(&nic, 0, sizeof nic);
  memcpy(nic.gid, desc->keys[0].gid, sizeof nic.gid);
  nic.dctn = tavrin_nic_dctn(node, 0);
  nic.lid = tavrin_nic_lid(node, 0);
  return nic;
}

int main(void) {
  const char* a_addr[] = {"mlx5_0"};
  const char* b_addr[] = {"mlx5_1"};
  tavrin_node* a = tavrin_init(a_addr, 1, NULL);
  CHECK(a != NULL);
  /* B from the defaults record with one field changed, as a host tunes a node. */
  tavrin_config config;
  CHECK(tavrin_default_config(&config) == 0);
  CHECK(config.dci_count == 256 && config.recv_buf_size == 64 && config.inflight_bytes_max == 0);
  config.dci_count = 16;
  tavrin_node* b = tavrin_init(b_addr, 1, &config);
  CHECK(b != NULL);
  CHECK(tavrin_default_config(NULL) == -1);
  CHECK(strcmp(tavrin_version(NULL, NULL, NULL), "0.0.0") > 0);

  CHECK(tavrin_nic_count(a) == 1);
  CHECK(tavrin_nic_dctn(a, 0) != 0 && tavrin_nic_dctn(a, 1) == 0);
  CHECK(tavrin_nic_lid(a, 0) == 0); /* RoCE */
  CHECK(tavrin_nic_numa_node(a, 0) >= -1);
  CHECK(tavrin_nic_numa_node(a, 1) == -1);
  const uint64_t id = tavrin_next_request_id(a);
  CHECK(id != 0 && tavrin_next_request_id(a) > id);

  /* B's target buffer, and A's GID from a buffer of host memory registered on A. */
  tavrin_buffer_desc* target = tavrin_allocate_buffer(b, 8192);
  CHECK(target != NULL);
  char* dest = (char*)(uintptr_t)target->addr;
  char* host = aligned_alloc(4096, 4096);
  CHECK(host != NULL);
  tavrin_buffer_desc* a_buffer = tavrin_register_buffer(a, host, 4096);
  CHECK(a_buffer != NULL);
  const tavrin_peer_nic b_nic = peer_nic(b, target);
  const tavrin_peer_nic a_nic = peer_nic(a, a_buffer);
  tavrin_register_peer(a, "b", &b_nic, 1);
  tavrin_register_peer(b, "a", &a_nic, 1);

  tavrin_set_receive_callback(b, on_receive);
  tavrin_set_completion_callback(a, on_completion);
  /* B's loops sleep once quiet; the mode is taken only while they are stopped. */
  CHECK(tavrin_set_loop_idle(b, TAVRIN_LOOP_IDLE_BLOCK) == 0);
  CHECK(tavrin_set_loop_idle(b, 7) == -1);
  tavrin_start_event_loops(a);
  tavrin_start_event_loops(b);
  CHECK(tavrin_set_loop_idle(b, TAVRIN_LOOP_IDLE_SPIN) == -1);

  /* From stack memory, registered on the fly. */
  char notified[] = "notified";
  CHECK(tavrin_write_one(a, target, notified, sizeof notified, 0, 1) == 0);
  CHECK(reaches(&receives, 1));
  CHECK(atomic_load(&last_imm) == (uint32_t)target->id);
  CHECK(strcmp(dest, "notified") == 0);
  char plain[] = "on nic 0";
  CHECK(tavrin_write_one_on_nic(a, 0, target, plain, sizeof plain, 64, 0) == 0);
  CHECK(strcmp(dest + 64, "on nic 0") == 0);

  tavrin_write_stream* stream = tavrin_write_begin(a, "stream", target);
  CHECK(stream != NULL);
  char chunk[] = "chunk";
  CHECK(tavrin_write_chunk(a, stream, chunk, sizeof chunk, 128, 1) == 0);
  tavrin_write_end(stream);
  CHECK(reaches(&receives, 2));
  CHECK(strcmp(dest + 128, "chunk") == 0);

  /* From send regions: the host's memory on every NIC, and on NIC 0 alone. */
  char* region = aligned_alloc(4096, 8192);
  CHECK(region != NULL);
  CHECK(tavrin_register_send_region(a, region, 4096) >= 0);
  CHECK(tavrin_register_send_region_on_nic(a, region + 4096, 4096, 0) >= 0);
  CHECK(tavrin_register_send_region_on_nic(a, region + 4096, 4096, 1) == -1);
  strcpy(region, "region");
  strcpy(region + 4096, "region on nic");
  CHECK(tavrin_write_one(a, target, region, 7, 192, 0) == 0);
  CHECK(tavrin_write_one(a, target, region + 4096, 14, 256, 0) == 0);
  CHECK(strcmp(dest + 192, "region") == 0 && strcmp(dest + 256, "region on nic") == 0);

  /* Both regions in one batch, each operation with its status. */
  tavrin_write_op ops[2];
  memset(ops, 0, sizeof ops);
  ops[0].target = target;
  ops[0].src = region;
  ops[0].len = 7;
  ops[0].remote_offset = 384;
  ops[1].target = target;
  ops[1].src = region + 4096;
  ops[1].len = 14;
  ops[1].remote_offset = 448;
  uint32_t op_status[2] = {99, 99};
  CHECK(tavrin_write_batch(a, ops, 2, 0, op_status) == 0);
  CHECK(op_status[0] == TAVRIN_OP_COMPLETED && op_status[1] == TAVRIN_OP_COMPLETED);
  CHECK(strcmp(dest + 384, "region") == 0 && strcmp(dest + 448, "region on nic") == 0);

  /* From a send-pool slab. */
  tavrin_send_pool* pool = tavrin_create_send_pool(a, 2, 4096);
  CHECK(pool != NULL);
  char* slab = tavrin_pool_get(pool);
  CHECK(slab != NULL);
  strcpy(slab, "slab");
  CHECK(tavrin_write_one(a, target, slab, 5, 320, 0) == 0);
  CHECK(strcmp(dest + 320, "slab") == 0);
  tavrin_pool_put(pool, slab);
  tavrin_destroy_send_pool(pool);

  /* A failure's kind beside its text; a later success keeps both. */
  CHECK(tavrin_send_completion(b, "nobody", 1, 0) == -1);
  CHECK(tavrin_last_error_code() == TAVRIN_ERROR_PEER_NOT_FOUND);
  CHECK(tavrin_next_request_id(b) != 0);
  CHECK(tavrin_last_error_code() == TAVRIN_ERROR_PEER_NOT_FOUND);

  /* B acknowledges; A's completion callback hears it. */
  CHECK(tavrin_send_completion(b, "a", target->id, 7) == 0);
  CHECK(reaches(&completions, 1));
  CHECK(atomic_load(&last_completed) == target->id && atomic_load(&last_status) == 7);

  tavrin_stats stats;
  CHECK(tavrin_nic_stats(a, 0, &stats) == 0);
  CHECK(stats.writes_completed >= 2 && stats.writes_in_flight == 0);

  /* A buffer pool on B: a lent buffer freed by id, then its block released. */
  CHECK(tavrin_init_buffer_pool(b, 2, 4096) == 0);
  tavrin_buffer_desc* lent = tavrin_allocate_buffer(b, 100);
  CHECK(lent != NULL && lent->len == 100);
  tavrin_free_buffer_by_id(b, lent->id);
  tavrin_free_buffer(b, lent);

  tavrin_stop_event_loops(a);
  tavrin_stop_event_loops(b);
  tavrin_set_receive_callback(b, NULL);
  tavrin_set_completion_callback(a, NULL);
  tavrin_free_buffer(a, a_buffer);
  tavrin_free_buffer(b, target);
  tavrin_shutdown(a);
  tavrin_shutdown(b);
  free(region);
  free(host);
  return 0;
}
