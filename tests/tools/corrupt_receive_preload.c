/*
 * Preloaded into a tavrin-perf server by the tests: wraps the host's receive callback so
 * that one byte of the 50th notified message is changed after it landed and before the
 * host looks at it, as a faulty link or a stray write would. The target buffers are learnt
 * from tavrin_allocate_buffer. Nothing else changes.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdatomic.h>
#include <stddef.h>
#include <stdint.h>

#include "tavrin.h"

#define MAX_BUFFERS 4096

static struct {
  uint32_t imm;
  uint8_t* addr;
  uint64_t len;
} buffers[MAX_BUFFERS];
static atomic_size_t buffer_count;
static tavrin_receive_cb host_callback;
static atomic_uint received;

tavrin_buffer_desc* tavrin_allocate_buffer(tavrin_node* node, size_t size) {
  tavrin_buffer_desc* (*real)(tavrin_node*, size_t) =
      (tavrin_buffer_desc * (*)(tavrin_node*, size_t)) dlsym(RTLD_NEXT, "tavrin_allocate_buffer");
  tavrin_buffer_desc* d = real(node, size);
  if (d != NULL) {
    const size_t i = atomic_fetch_add(&buffer_count, 1);
    if (i < MAX_BUFFERS) {
      buffers[i].imm = (uint32_t)d->id;
      buffers[i].addr = (uint8_t*)(uintptr_t)d->addr;
      buffers[i].len = d->len;
    }
  }
  return d;
}

static void corrupting_callback(uint32_t imm, size_t nic) {
  if (atomic_fetch_add(&received, 1) == 49) {
    size_t n = atomic_load(&buffer_count);
    for (size_t i = n < MAX_BUFFERS ? n : MAX_BUFFERS; i-- > 0;) {
      if (buffers[i].imm == imm && buffers[i].len > 30) {
        buffers[i].addr[30] ^= 0x5a; /* past the 24-byte header */
        break;
      }
    }
  }
  host_callback(imm, nic);
}

void tavrin_set_receive_callback(tavrin_node* node, tavrin_receive_cb callback) {
  void (*real)(tavrin_node*, tavrin_receive_cb) =
      (void (*)(tavrin_node*, tavrin_receive_cb))dlsym(RTLD_NEXT, "tavrin_set_receive_callback");
  host_callback = callback;
  real(node, callback != NULL ? corrupting_callback : NULL);
}
