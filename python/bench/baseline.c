/*
 * The C side of the Python benchmark: the same operations as the Python loops, on the same
 * nodes, built into a small shared object at benchmark time and called once per round.
 */
#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "tavrin.h"

static pthread_mutex_t g_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_cond = PTHREAD_COND_INITIALIZER;
static uint64_t g_received;

/* A C host's receive callback: hands the event to the waiting thread. */
static void on_receive(uint32_t imm, size_t nic) {
  (void)imm;
  (void)nic;
  pthread_mutex_lock(&g_mutex);
  ++g_received;
  pthread_cond_signal(&g_cond);
  pthread_mutex_unlock(&g_mutex);
}

static int64_t now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

/* iters notified writes of len bytes from src, each waited for until the receiver's callback
 * has seen it. Installs its own receive callback on receiver (the caller puts its own back).
 * Returns the elapsed nanoseconds, or -1 when a write failed. */
int64_t c_notified_round(tavrin_node* writer, tavrin_node* receiver, const tavrin_buffer_desc* target, const void* src,
                         size_t len, int iters) {
  tavrin_set_receive_callback(receiver, on_receive);
  pthread_mutex_lock(&g_mutex);
  uint64_t seen = g_received;
  pthread_mutex_unlock(&g_mutex);
  const int64_t start = now_ns();
  for (int i = 0; i < iters; ++i) {
    if (tavrin_write_one(writer, target, src, len, 0, 1) != 0) return -1;
    pthread_mutex_lock(&g_mutex);
    while (g_received == seen) pthread_cond_wait(&g_cond, &g_mutex);
    seen = g_received;
    pthread_mutex_unlock(&g_mutex);
  }
  return now_ns() - start;
}

/* iters plain writes of len bytes from src; elapsed nanoseconds or -1. */
int64_t c_write_round(tavrin_node* writer, const tavrin_buffer_desc* target, const void* src, size_t len, int iters) {
  const int64_t start = now_ns();
  for (int i = 0; i < iters; ++i) {
    if (tavrin_write_one(writer, target, src, len, 0, 0) != 0) return -1;
  }
  return now_ns() - start;
}
