/*
 * The compiled half of the tavrin package.
 *
 * The library's receive and completion callbacks carry no node or user pointer and run on its
 * event-loop threads. Each node therefore takes one of a fixed set of slots, and each slot has
 * its own pair of C trampolines that push the callback arguments into that slot's queue under
 * a plain mutex: the event-loop threads never touch the interpreter or its lock. An eventfd,
 * readable exactly while the queue holds events, wakes blocking readers and asyncio loops.
 *
 * It also holds the small buffer-protocol pieces that ctypes cannot express: an exporter over
 * library memory that counts the views it has handed out, and the address of a view's memory.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

/* ---- Event queues, one per slot ---- */

enum { KIND_RECEIVE = 0, KIND_COMPLETION = 1 };

/* One queued callback, the same record for both kinds. The fields add up to 16 bytes, so a ring at
   QUEUE_LIMIT takes 64 MiB. */
typedef struct event {
  uint64_t value; /* receive: immediate; completion: request id */
  uint32_t status;
  uint16_t nic;
  uint8_t kind;
  uint8_t reserved;
} event;

/* Beyond this many unread events, new ones are counted as dropped instead of queued. */
#define QUEUE_LIMIT (1u << 22)
/* Tied to the trampoline lists below, which spell out eight groups of eight. Raising it alone
   would leave null entries at the end of g_receive and g_completion. */
#define SLOT_COUNT 64

/* The state behind one open queue. The mutex guards the fields that callbacks and readers share.
   The ring's live events are the count entries from head on, wrapping at cap; ring is NULL and cap
   0 until the first event arrives. Slots are static and reused, so a trampoline can refer to its
   slot at any time, even after the queue is closed. */
typedef struct slot {
  pthread_mutex_t mutex;
  int active;
  uint64_t generation; /* bumped each time the slot is taken, so a closed queue's reader
                          never reads the events of the node that took the slot next */
  int efd;
  event* ring;
  size_t cap, head, count;
  uint64_t dropped;
} slot;

static slot g_slots[SLOT_COUNT];
/* Serialises the search for a free slot. Where both locks are held, this one is taken before the
   slot's own mutex; callbacks and readers take just the slot's. */
static pthread_mutex_t g_slots_mutex = PTHREAD_MUTEX_INITIALIZER;

/* One read resets the whole eventfd counter to zero. The descriptor is non-blocking, so reading an
   already clear one fails with EAGAIN and ends the loop; just an interrupted call is repeated. */
static void clear_efd(int efd) {
  uint64_t v;
  while (read(efd, &v, sizeof v) < 0 && errno == EINTR) {
  }
}

static void signal_efd(int efd) {
  const uint64_t one = 1;
  while (write(efd, &one, sizeof one) < 0 && errno == EINTR) {
  }
}

/* Called on an event-loop thread: no Python here. */
static void push(slot* s, uint8_t kind, uint64_t value, uint32_t status, size_t nic) {
  /* Held through the signal as well, so that a close cannot free the ring or close the eventfd
     halfway through a push. */
  pthread_mutex_lock(&s->mutex);
  /* A callback can still arrive after the queue was closed; its event is discarded and not counted
     as dropped. */
  if (!s->active) {
    pthread_mutex_unlock(&s->mutex);
    return;
  }
  if (s->count == s->cap) {
    /* Capacity doubles from 1024 and so lands exactly on QUEUE_LIMIT, 4,194,304, after twelve
       doublings. The next doubling exceeds the limit and takes the same path as a failed
       allocation: the new event is dropped and the queued ones stay as they are. */
    size_t cap = s->cap ? s->cap * 2 : 1024;
    event* ring = cap <= QUEUE_LIMIT ? malloc(cap * sizeof *ring) : NULL;
    if (ring == NULL) {
      ++s->dropped;
      pthread_mutex_unlock(&s->mutex);
      return;
    }
    /* Copies in reading order, so the oldest event lands at index 0. A plain realloc would break a
       wrapped ring: with cap 1024 and head 1000, the event at old index 0 is the 25th in order and
       must move to index 24. On the first growth count is 0, so nothing is taken modulo a zero
       cap. */
    for (size_t i = 0; i < s->count; ++i) ring[i] = s->ring[(s->head + i) % s->cap];
    free(s->ring);
    s->ring = ring;
    s->cap = cap;
    s->head = 0;
  }
  event* e = &s->ring[(s->head + s->count) % s->cap];
  e->value = value;
  e->status = status;
  e->nic = (uint16_t)nic;
  e->kind = kind;
  e->reserved = 0;
  /* The eventfd is readable exactly while the queue is not empty. */
  if (s->count++ == 0) signal_efd(s->efd);
  pthread_mutex_unlock(&s->mutex);
}

/* Pops one event under the slot's mutex: 1 when one was there, 0 when none, -1 when the
 * queue has been closed. */
static int pop(slot* s, uint64_t generation, event* out) {
  /* Removing the event and clearing the eventfd happen under one lock. Otherwise a push between
     the two could have its signal wiped, leaving an event queued behind an unreadable descriptor. */
  pthread_mutex_lock(&s->mutex);
  /* Being active is not enough: after a close, another node may have taken the slot, and then just
     the generation differs. */
  const int live = s->active && s->generation == generation;
  int got = live ? 0 : -1;
  if (live && s->count > 0) {
    *out = s->ring[s->head];
    s->head = (s->head + 1) % s->cap;
    if (--s->count == 0) clear_efd(s->efd);
    got = 1;
  }
  pthread_mutex_unlock(&s->mutex);
  return got;
}

/* Defines the two callbacks of slot i. The slot number is compiled into each function because the
   callback arguments do not say which node they belong to. */
#define TRAMPOLINES(name, i)                                                                                \
  static void on_receive_##name(uint32_t imm, size_t nic) { push(&g_slots[i], KIND_RECEIVE, imm, 0, nic); } \
  static void on_completion_##name(uint64_t request_id, uint32_t status, size_t nic) {                      \
    push(&g_slots[i], KIND_COMPLETION, request_id, status, nic);                                            \
  }
/* The argument must be a literal digit, as it is both pasted into the function names and used in
   the arithmetic: T8(3) with suffix 5 defines on_receive_35 for slot 3 * 8 + 5 = 29. */
#define T8(a)                                                                                                         \
  TRAMPOLINES(a##0, a * 8 + 0)                                                                                        \
  TRAMPOLINES(a##1, a * 8 + 1)                                                                                        \
  TRAMPOLINES(a##2, a * 8 + 2) TRAMPOLINES(a##3, a * 8 + 3) TRAMPOLINES(a##4, a * 8 + 4) TRAMPOLINES(a##5, a * 8 + 5) \
      TRAMPOLINES(a##6, a * 8 + 6) TRAMPOLINES(a##7, a * 8 + 7)
T8(0)
T8(1)
T8(2) T8(3) T8(4) T8(5) T8(6) T8(7)

    typedef void (*receive_fn)(uint32_t, size_t);
typedef void (*completion_fn)(uint64_t, uint32_t, size_t);
/* Lists the names in the order T8 assigned them. The position in the table must equal the slot
   number inside the function, or a node's events would land in another node's queue. */
#define R8(a)                                                                                                       \
  on_receive_##a##0, on_receive_##a##1, on_receive_##a##2, on_receive_##a##3, on_receive_##a##4, on_receive_##a##5, \
      on_receive_##a##6, on_receive_##a##7
#define C8(a)                                                                                                   \
  on_completion_##a##0, on_completion_##a##1, on_completion_##a##2, on_completion_##a##3, on_completion_##a##4, \
      on_completion_##a##5, on_completion_##a##6, on_completion_##a##7
/* The trampolines of slot 8a+b are named a, b: 00..07, 10..17, ..., 77. */
static const receive_fn g_receive[SLOT_COUNT] = {R8(0), R8(1), R8(2), R8(3), R8(4), R8(5), R8(6), R8(7)};
static const completion_fn g_completion[SLOT_COUNT] = {C8(0), C8(1), C8(2), C8(3), C8(4), C8(5), C8(6), C8(7)};

/* The Python handle on a slot. It owns the slot from creation until close or deallocation, and its
   generation is the one the slot had when taken, which lets a reader notice that the slot has
   moved on. */
typedef struct {
  PyObject_HEAD int index; /* -1 once closed */
  uint64_t generation;
} QueueObject;

static PyObject* event_tuple(const event* e) {
  return Py_BuildValue("(iKIi)", (int)e->kind, (unsigned long long)e->value, (unsigned int)e->status, (int)e->nic);
}

/* Takes the first inactive slot and returns its index, with its new generation in *generation.
   Returns -1 when all slots are active, and -2 when there were inactive ones but no eventfd could
   be made for them. */
static int queue_new_slot(uint64_t* generation) {
  int index = -1;
  pthread_mutex_lock(&g_slots_mutex);
  for (int i = 0; i < SLOT_COUNT && index < 0; ++i) {
    slot* s = &g_slots[i];
    pthread_mutex_lock(&s->mutex);
    if (!s->active) {
      const int efd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (efd >= 0) {
        s->active = 1;
        s->efd = efd;
        s->ring = NULL;
        s->cap = s->head = s->count = 0;
        s->dropped = 0;
        *generation = ++s->generation;
        index = i;
      } else {
        /* Still negative, so the loop goes on and tries the next inactive slot; a later success
           replaces this value. */
        index = -2;
      }
    }
    pthread_mutex_unlock(&s->mutex);
  }
  pthread_mutex_unlock(&g_slots_mutex);
  return index;
}

/* Gives the slot back; close and deallocation both end here, and the index of -1 makes a second
   call do nothing. The node should have stopped using this slot's trampolines by now: push() knows
   just the slot, not the generation, so a late callback would go to whichever queue takes the slot
   next. */
static void queue_release(QueueObject* self) {
  if (self->index < 0) return;
  slot* s = &g_slots[self->index];
  pthread_mutex_lock(&s->mutex);
  /* Cleared under the mutex, so a push running at the same time either finishes before this or
     finds the slot inactive. */
  s->active = 0;
  free(s->ring);
  s->ring = NULL;
  s->cap = s->head = s->count = 0;
  close(s->efd);
  s->efd = -1;
  pthread_mutex_unlock(&s->mutex);
  self->index = -1;
}

static PyObject* queue_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  static char* kwlist[] = {NULL};
  if (!PyArg_ParseTupleAndKeywords(args, kwds, ":Queue", kwlist)) return NULL;
  uint64_t generation = 0;
  const int index = queue_new_slot(&generation);
  if (index == -1) {
    PyErr_Format(PyExc_RuntimeError, "at most %d nodes with notification queues may be open at once", SLOT_COUNT);
    return NULL;
  }
  if (index == -2) return PyErr_SetFromErrno(PyExc_OSError);
  QueueObject* self = (QueueObject*)type->tp_alloc(type, 0);
  if (self == NULL) {
    /* No object exists to own the slot yet, so a temporary one carries the index into
       queue_release(); without it the slot would stay taken for the life of the process. */
    QueueObject tmp = {.index = index};
    queue_release(&tmp);
    return NULL;
  }
  self->index = index;
  self->generation = generation;
  return (PyObject*)self;
}

static void queue_dealloc(QueueObject* self) {
  /* A queue that was never closed gives its slot back here. */
  queue_release(self);
  Py_TYPE(self)->tp_free((PyObject*)self);
}

/* Guards the uses of index in the methods, since -1 would address memory before g_slots. Returns
   -1 with ValueError set when the queue is closed. */
static int queue_check(QueueObject* self) {
  if (self->index >= 0) return 0;
  PyErr_SetString(PyExc_ValueError, "notification queue is closed");
  return -1;
}

static PyObject* queue_close(QueueObject* self, PyObject* unused) {
  (void)unused;
  queue_release(self);
  Py_RETURN_NONE;
}

static PyObject* queue_get_nowait(QueueObject* self, PyObject* unused) {
  (void)unused;
  if (queue_check(self) < 0) return NULL;
  event e;
  /* Unlike get(), this never waits and leaves the interpreter lock held. */
  if (pop(&g_slots[self->index], self->generation, &e) != 1) Py_RETURN_NONE;
  return event_tuple(&e);
}

/* The monotonic clock keeps deadlines unaffected by changes to the system time. */
static int64_t monotonic_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

/* get(timeout=None): the next event as (kind, value, status, nic), or None after timeout
 * seconds. Waits without the interpreter lock, taking it back now and then for signals. */
static PyObject* queue_get(QueueObject* self, PyObject* args, PyObject* kwds) {
  static char* kwlist[] = {"timeout", NULL};
  PyObject* timeout_obj = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "|O:get", kwlist, &timeout_obj)) return NULL;
  if (queue_check(self) < 0) return NULL;
  /* -1 means no deadline: the wait lasts until an event, a close or a signal handler that raises. */
  int64_t deadline = -1;
  if (timeout_obj != Py_None) {
    const double timeout = PyFloat_AsDouble(timeout_obj);
    /* -1.0 is both the error return and a value a caller can pass; the second case falls through
       to the range check below. */
    if (timeout == -1.0 && PyErr_Occurred()) return NULL;
    /* Written as a negation so that NaN, which compares false with everything, is refused too. */
    if (!(timeout >= 0)) {
      PyErr_SetString(PyExc_ValueError, "timeout must be a non-negative number or None");
      return NULL;
    }
    /* Beyond about thirty years a timeout is as good as none (and would overflow). */
    if (timeout < 1e9) deadline = monotonic_ms() + (int64_t)(timeout * 1000.0 + 0.999);
  }
  slot* s = &g_slots[self->index];
  const int efd = s->efd;
  /* Copied before the interpreter lock is released, because another Python thread may close this
     object during the wait. */
  const uint64_t generation = self->generation;
  event e;
  for (;;) {
    int got;
    Py_BEGIN_ALLOW_THREADS;
    /* Tried before the deadline is looked at, so an event already queued is returned even with a
       timeout of 0. */
    got = pop(s, generation, &e);
    while (got == 0) {
      /* Waits are cut into slices of at most 200 ms, so that a signal such as Ctrl-C gets handled
         even when no event comes. Near the deadline the slice shrinks to what is left. */
      int wait_ms = 200;
      if (deadline >= 0) {
        const int64_t left = deadline - monotonic_ms();
        if (left <= 0) break;
        if (left < wait_ms) wait_ms = (int)left;
      }
      struct pollfd pfd = {efd, POLLIN, 0};
      const int ready = poll(&pfd, 1, wait_ms);
      /* Readiness is just a hint: another reader may have taken the event first. Then got is 0
         with ready above 0, and the loop waits again. */
      got = pop(s, generation, &e);
      if (ready == 0 && got == 0) break; /* back to the interpreter for signals */
    }
    Py_END_ALLOW_THREADS;
    if (got == 1) return event_tuple(&e);
    if (got < 0) {
      PyErr_SetString(PyExc_ValueError, "notification queue was closed while waiting");
      return NULL;
    }
    /* Reached with got at 0, after a slice ran out or the deadline passed; just the second ends
       the call. */
    if (deadline >= 0 && monotonic_ms() >= deadline) Py_RETURN_NONE;
    /* Runs pending Python signal handlers. One that raises ends the wait with its exception, and
       one may also close this queue, hence the check that follows. */
    if (PyErr_CheckSignals() < 0) return NULL;
    if (queue_check(self) < 0) return NULL;
  }
}

static PyObject* queue_fileno(QueueObject* self, PyObject* unused) {
  (void)unused;
  if (queue_check(self) < 0) return NULL;
  /* The descriptor still belongs to the queue, which closes it on release. Callers should just
     poll it: reading it would clear the signal while events are queued, and push() signals again
     only once the queue has been empty. */
  return PyLong_FromLong(g_slots[self->index].efd);
}

static PyObject* queue_get_receive_callback(QueueObject* self, void* closure) {
  (void)closure;
  if (queue_check(self) < 0) return NULL;
  /* The address of a static function, handed over as an integer for the caller to register with
     the library. It stays callable after the queue is closed; push() then discards the event as
     long as the slot is inactive. */
  return PyLong_FromVoidPtr((void*)g_receive[self->index]);
}

static PyObject* queue_get_completion_callback(QueueObject* self, void* closure) {
  (void)closure;
  if (queue_check(self) < 0) return NULL;
  return PyLong_FromVoidPtr((void*)g_completion[self->index]);
}

static PyObject* queue_get_dropped(QueueObject* self, void* closure) {
  (void)closure;
  if (queue_check(self) < 0) return NULL;
  slot* s = &g_slots[self->index];
  pthread_mutex_lock(&s->mutex);
  /* Counts since this queue took the slot; reading it does not reset it. */
  const uint64_t dropped = s->dropped;
  pthread_mutex_unlock(&s->mutex);
  return PyLong_FromUnsignedLongLong(dropped);
}

static PyObject* queue_get_pending(QueueObject* self, void* closure) {
  (void)closure;
  if (queue_check(self) < 0) return NULL;
  slot* s = &g_slots[self->index];
  pthread_mutex_lock(&s->mutex);
  const size_t count = s->count;
  pthread_mutex_unlock(&s->mutex);
  return PyLong_FromSize_t(count);
}

static PyMethodDef queue_methods[] = {
    {"get", (PyCFunction)(void (*)(void))queue_get, METH_VARARGS | METH_KEYWORDS,
     "get(timeout=None): next event (kind, value, status, nic) or None on timeout."},
    {"get_nowait", (PyCFunction)queue_get_nowait, METH_NOARGS, "Next event or None."},
    {"fileno", (PyCFunction)queue_fileno, METH_NOARGS, "eventfd readable while events wait."},
    {"close", (PyCFunction)queue_close, METH_NOARGS, "Gives the slot back; later events are lost."},
    {NULL, NULL, 0, NULL}};

static PyGetSetDef queue_getset[] = {
    {"receive_callback", (getter)queue_get_receive_callback, NULL, "address of the receive trampoline", NULL},
    {"completion_callback", (getter)queue_get_completion_callback, NULL, "address of the completion trampoline", NULL},
    {"dropped", (getter)queue_get_dropped, NULL, "events dropped because the queue was full", NULL},
    {"pending", (getter)queue_get_pending, NULL, "events waiting", NULL},
    {NULL, NULL, NULL, NULL, NULL}};

static PyTypeObject QueueType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "tavrin._native.Queue",
    .tp_basicsize = sizeof(QueueObject),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "Notification queue fed by a node's callbacks without the interpreter lock.",
    .tp_new = queue_new,
    .tp_dealloc = (destructor)queue_dealloc,
    .tp_methods = queue_methods,
    .tp_getset = queue_getset,
};

/* ---- Memory: a buffer exporter over library memory that counts its views ---- */

typedef struct {
  /* A borrowed range of library memory. Deallocating the object frees just the object, never the
     range. The fields have no lock of their own and are used under the interpreter lock. */
  PyObject_HEAD void* addr;
  Py_ssize_t len;
  int readonly;
  int released;
  /* Views handed out and not yet released. release() succeeds only at zero. */
  Py_ssize_t exports;
} MemoryObject;

static PyObject* memory_new(PyTypeObject* type, PyObject* args, PyObject* kwds) {
  static char* kwlist[] = {"address", "length", "readonly", NULL};
  unsigned long long addr;
  Py_ssize_t len;
  int readonly = 0;
  if (!PyArg_ParseTupleAndKeywords(args, kwds, "Kn|p:Memory", kwlist, &addr, &len, &readonly)) return NULL;
  /* A zero length is refused as well, so every Memory object covers at least one byte. */
  if (addr == 0 || len <= 0) {
    PyErr_SetString(PyExc_ValueError, "Memory needs a non-zero address and a positive length");
    return NULL;
  }
  MemoryObject* self = (MemoryObject*)type->tp_alloc(type, 0);
  if (self == NULL) return NULL;
  self->addr = (void*)(uintptr_t)addr;
  self->len = len;
  self->readonly = readonly;
  return (PyObject*)self;
}

static int memory_getbuffer(MemoryObject* self, Py_buffer* view, int flags) {
  if (self->released) {
    PyErr_SetString(PyExc_ValueError, "the memory has been given back to the library");
    /* The buffer protocol requires obj to be NULL when the request fails. */
    view->obj = NULL;
    return -1;
  }
  /* Refuses a writable request on read-only memory with BufferError. On success the view holds a
     reference to self, so this object outlives its views. */
  if (PyBuffer_FillInfo(view, (PyObject*)self, self->addr, self->len, self->readonly, flags) < 0) return -1;
  /* Counted only after success, because the interpreter calls the release function just for views
     it obtained. Counting a failed request would block release() for good. */
  ++self->exports;
  return 0;
}

static void memory_releasebuffer(MemoryObject* self, Py_buffer* view) {
  (void)view;
  --self->exports;
}

static PyBufferProcs memory_as_buffer = {(getbufferproc)memory_getbuffer, (releasebufferproc)memory_releasebuffer};

/* release(): refuses with BufferError while views exist; afterwards no view can be made. */
static PyObject* memory_release(MemoryObject* self, PyObject* unused) {
  (void)unused;
  if (self->exports > 0) {
    PyErr_Format(PyExc_BufferError, "%zd view(s) of the library memory at %p still exist", self->exports, self->addr);
    return NULL;
  }
  /* Just a mark: giving the memory back is left to the caller, who may do so once this call has
     succeeded. Calling it again is harmless and returns None. */
  self->released = 1;
  Py_RETURN_NONE;
}

static PyObject* memory_get_exports(MemoryObject* self, void* closure) {
  (void)closure;
  return PyLong_FromSsize_t(self->exports);
}

static PyObject* memory_get_address(MemoryObject* self, void* closure) {
  (void)closure;
  /* Still answers after release(), when the number no longer says anything about the memory. */
  return PyLong_FromVoidPtr(self->addr);
}

static PyObject* memory_get_released(MemoryObject* self, void* closure) {
  (void)closure;
  return PyBool_FromLong(self->released);
}

static Py_ssize_t memory_length(MemoryObject* self) { return self->len; }

static PySequenceMethods memory_as_sequence = {.sq_length = (lenfunc)memory_length};

static PyMethodDef memory_methods[] = {{"release", (PyCFunction)memory_release, METH_NOARGS,
                                        "Marks the memory gone; BufferError while views of it exist."},
                                       {NULL, NULL, 0, NULL}};

static PyGetSetDef memory_getset[] = {
    {"exports", (getter)memory_get_exports, NULL, "views currently exported", NULL},
    {"address", (getter)memory_get_address, NULL, "start address", NULL},
    {"released", (getter)memory_get_released, NULL, "whether release() succeeded", NULL},
    {NULL, NULL, NULL, NULL, NULL}};

static PyTypeObject MemoryType = {
    PyVarObject_HEAD_INIT(NULL, 0).tp_name = "tavrin._native.Memory",
    .tp_basicsize = sizeof(MemoryObject),
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "Library-owned memory exported through the buffer protocol, counting live views.",
    .tp_new = memory_new,
    .tp_as_buffer = &memory_as_buffer,
    .tp_as_sequence = &memory_as_sequence,
    .tp_methods = memory_methods,
    .tp_getset = memory_getset,
};

/* ---- Addresses of views and DLPack tensors ---- */

static PyObject* view_address(PyObject* module, PyObject* view) {
  (void)module;
  /* Needed because PyMemoryView_GET_BUFFER is a macro that does not check its argument. The result
     is a plain integer that keeps nothing alive, so the caller must hold the view while using it. */
  if (!PyMemoryView_Check(view)) {
    PyErr_SetString(PyExc_TypeError, "view_address needs a memoryview");
    return NULL;
  }
  return PyLong_FromVoidPtr(PyMemoryView_GET_BUFFER(view)->buf);
}

/* The DLPack C records, as every producer lays them out. */
typedef struct {
  int32_t device_type;
  int32_t device_id;
} dl_device;
typedef struct {
  uint8_t code;
  uint8_t bits;
  uint16_t lanes;
} dl_dtype;
typedef struct {
  void* data;
  dl_device device;
  int32_t ndim;
  dl_dtype dtype;
  int64_t* shape;
  int64_t* strides;
  uint64_t byte_offset;
} dl_tensor;
/* The field order and types are a binary interface shared with the producer and must not change.
   The deleter is never called here, as ownership stays with the capsule. */
typedef struct dl_managed {
  dl_tensor tensor;
  void* manager_ctx;
  void (*deleter)(struct dl_managed*);
} dl_managed;

/* dlpack_info(capsule) -> (address, nbytes, device_type, device_id, c_contiguous). The capsule
 * is read, not consumed: it keeps the tensor alive for as long as the caller holds it. */
static PyObject* dlpack_info(PyObject* module, PyObject* capsule) {
  (void)module;
  /* The name is checked too: a capsule that a consumer has taken over is renamed by convention,
     and so fails here with ValueError. */
  dl_managed* m = PyCapsule_GetPointer(capsule, "dltensor");
  if (m == NULL) return NULL;
  const dl_tensor* t = &m->tensor;
  /* Bits per element, rounded up to whole bytes: 32 bits with 1 lane gives (32 + 7) / 8 = 4. */
  const uint64_t itemsize = ((uint64_t)t->dtype.bits * t->dtype.lanes + 7) / 8;
  uint64_t count = 1, expect = 1;
  int contiguous = 1;
  /* Walks from the innermost dimension outwards; expect is the stride, in elements, that a
     row-major layout would have. Shape (2, 3) with strides (3, 1) matches 1, then 3; strides (1,
     2) fail at once. A tensor without dimensions skips the loop and counts one element. */
  for (int32_t i = t->ndim - 1; i >= 0; --i) {
    const int64_t extent = t->shape[i];
    if (extent < 0) {
      PyErr_SetString(PyExc_ValueError, "DLPack tensor with a negative extent");
      return NULL;
    }
    /* Null strides mean row-major. The stride of a dimension with extent 1 is never stepped over,
       so its value does not matter. A negative stride turns into a huge unsigned number and does
       not match. */
    if (t->strides != NULL && extent > 1 && (uint64_t)t->strides[i] != expect) contiguous = 0;
    expect *= (uint64_t)extent;
    count *= (uint64_t)extent;
  }
  const uintptr_t addr = (uintptr_t)t->data + (uintptr_t)t->byte_offset;
  /* The size is the element count times the element size. For a tensor that is not contiguous,
     this is less than the range its elements may spread over, so callers need the last field
     before treating it as one block. */
  return Py_BuildValue("(KKiii)", (unsigned long long)addr, (unsigned long long)(count * itemsize),
                       (int)t->device.device_type, (int)t->device.device_id, contiguous);
}

static PyMethodDef module_methods[] = {
    {"view_address", view_address, METH_O, "Start address of a memoryview's memory."},
    {"dlpack_info", dlpack_info, METH_O, "(address, nbytes, device_type, device_id, c_contiguous)."},
    {NULL, NULL, 0, NULL}};

/* The -1 says the module keeps its state in C globals, here the slots, and so does not support
   sub-interpreters. */
static struct PyModuleDef native_module = {PyModuleDef_HEAD_INIT,
                                           "tavrin._native",
                                           "Notification queues and buffer helpers of tavrin.",
                                           -1,
                                           module_methods,
                                           NULL,
                                           NULL,
                                           NULL,
                                           NULL};

PyMODINIT_FUNC PyInit__native(void) {
  for (int i = 0; i < SLOT_COUNT; ++i) {
    /* Must come before any Queue can exist, since taking a slot locks these mutexes. Active flags
       and generations start at zero as static data, so the first queue in a slot gets generation
       1. */
    pthread_mutex_init(&g_slots[i].mutex, NULL);
    g_slots[i].efd = -1;
  }
  if (PyType_Ready(&QueueType) < 0 || PyType_Ready(&MemoryType) < 0) return NULL;
  PyObject* m = PyModule_Create(&native_module);
  if (m == NULL) return NULL;
  /* PyModule_AddObject takes over a reference when it succeeds; these give it one of its own for
     each static type. */
  Py_INCREF(&QueueType);
  Py_INCREF(&MemoryType);
  if (PyModule_AddObject(m, "Queue", (PyObject*)&QueueType) < 0 ||
      PyModule_AddObject(m, "Memory", (PyObject*)&MemoryType) < 0 ||
      PyModule_AddIntConstant(m, "KIND_RECEIVE", KIND_RECEIVE) < 0 ||
      PyModule_AddIntConstant(m, "KIND_COMPLETION", KIND_COMPLETION) < 0 ||
      PyModule_AddIntConstant(m, "SLOT_COUNT", SLOT_COUNT) < 0) {
    Py_DECREF(m);
    return NULL;
  }
  return m;
}
