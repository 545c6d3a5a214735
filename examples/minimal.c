/* Two nodes in one process: the second lends a buffer, the first writes into it with a
 * notified write, and the second's receive callback reports it. */
#define _POSIX_C_SOURCE 200809L /* nanosleep */
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <tavrin.h>

static atomic_uint arrivals;

static void on_receive(uint32_t imm, size_t nic_index) {
  (void)imm;
  (void)nic_index;
  atomic_fetch_add(&arrivals, 1);
}

static void fail(const char* call) {
  char text[256];
  tavrin_last_error(text, sizeof text);
  fprintf(stderr, "%s failed (%s)\n", call, text);
  exit(1);
}

int main(int argc, char** argv) {
  const char* writer_addr = argc > 1 ? argv[1] : "mlx5_0";
  const char* receiver_addr = argc > 2 ? argv[2] : "mlx5_1";
  tavrin_node* writer = tavrin_init(&writer_addr, 1, NULL);
  tavrin_node* receiver = tavrin_init(&receiver_addr, 1, NULL);
  if (!writer || !receiver) fail("tavrin_init");

  /* The descriptor is what a real receiver would ship to the writer's host. */
  tavrin_buffer_desc* target = tavrin_allocate_buffer(receiver, 4096);
  if (!target) fail("tavrin_allocate_buffer");
  tavrin_set_receive_callback(receiver, on_receive);
  tavrin_start_event_loops(receiver);

  const char message[] = "hello from the writer";
  if (tavrin_write_one(writer, target, message, sizeof message, 0, 1) != 0) fail("tavrin_write_one");
  for (int i = 0; i < 5000 && atomic_load(&arrivals) == 0; i++) {
    nanosleep(&(struct timespec){.tv_nsec = 1000000}, NULL);
  }
  const char* landed = (const char*)(uintptr_t)target->addr;
  int ok = atomic_load(&arrivals) == 1 && strcmp(landed, message) == 0;
  printf("%s: \"%s\"\n", ok ? "received" : "NOT received", landed);

  tavrin_free_buffer(receiver, target);
  tavrin_shutdown(writer);
  tavrin_shutdown(receiver);
  return ok ? 0 : 1;
}
