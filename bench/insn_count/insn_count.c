/* A qemu TCG plugin that counts the guest instructions each guest thread executes. Every program
 * here runs several threads (libuvc's, the library's worker, the main one): a single counter added
 * to inline by every thread would lose counts to their races, so each thread (each virtual CPU of
 * qemu-user) counts in a slot of its own, which only that thread writes.
 *
 *   qemu-arm -cpu arm1176 -plugin insn_count.so,out=FILE PROGRAM ...
 *
 * At exit FILE (standard error without out=) gets one line per guest thread, in the order the
 * threads ended, "thread N INSTRUCTIONS", and then "total INSTRUCTIONS". */
#include <inttypes.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "qemu_plugin_api.h"

QEMU_PLUGIN_EXPORT int qemu_plugin_version = 1;

/* qemu-user gives a thread that starts the lowest free CPU index, so indices are reused; a thread
 * that ends hands its count over to the list of ended threads. */
enum { kMaxThreads = 1024 };

static uint64_t counts[kMaxThreads];
static pthread_mutex_t ended_lock = PTHREAD_MUTEX_INITIALIZER;
static uint64_t *ended;
static size_t ended_count, ended_room;
static uint64_t overflow; /* threads beyond kMaxThreads at once, counted together */
static char *out_path;

static void count_block(unsigned int vcpu_index, void *instructions) {
  const uint64_t n = (uint64_t)(uintptr_t)instructions;
  if (vcpu_index < kMaxThreads) {
    /* Only this thread writes its slot; atomic so that the report at exit reads whole values. */
    __atomic_store_n(&counts[vcpu_index], __atomic_load_n(&counts[vcpu_index], __ATOMIC_RELAXED) + n, __ATOMIC_RELAXED);
  } else {
    __atomic_fetch_add(&overflow, n, __ATOMIC_RELAXED);
  }
}

static void translated(qemu_plugin_id_t id, struct qemu_plugin_tb *tb) {
  (void)id;
  const size_t n = qemu_plugin_tb_n_insns(tb);
  qemu_plugin_register_vcpu_tb_exec_cb(tb, count_block, QEMU_PLUGIN_CB_NO_REGS, (void *)(uintptr_t)n);
}

static void record_ended(uint64_t count) {
  pthread_mutex_lock(&ended_lock);
  if (ended_count == ended_room) {
    const size_t room = ended_room ? 2 * ended_room : 64;
    uint64_t *grown = realloc(ended, room * sizeof *grown);
    if (grown == NULL) {
      overflow += count;
      pthread_mutex_unlock(&ended_lock);
      return;
    }
    ended = grown;
    ended_room = room;
  }
  ended[ended_count++] = count;
  pthread_mutex_unlock(&ended_lock);
}

static void thread_started(qemu_plugin_id_t id, unsigned int vcpu_index) {
  (void)id;
  if (vcpu_index < kMaxThreads) __atomic_store_n(&counts[vcpu_index], 0, __ATOMIC_RELAXED);
}

static void thread_ended(qemu_plugin_id_t id, unsigned int vcpu_index) {
  (void)id;
  if (vcpu_index >= kMaxThreads) return;
  record_ended(__atomic_exchange_n(&counts[vcpu_index], 0, __ATOMIC_RELAXED));
}

static void report(qemu_plugin_id_t id, void *userdata) {
  (void)id;
  (void)userdata;
  /* Threads still running when the process exits count as ending now. */
  for (unsigned i = 0; i < kMaxThreads; ++i) {
    const uint64_t count = __atomic_exchange_n(&counts[i], 0, __ATOMIC_RELAXED);
    if (count != 0) record_ended(count);
  }
  pthread_mutex_lock(&ended_lock);
  size_t size = 0;
  char *text = NULL;
  FILE *lines = open_memstream(&text, &size);
  uint64_t total = __atomic_load_n(&overflow, __ATOMIC_RELAXED);
  for (size_t i = 0; lines != NULL && i < ended_count; ++i) {
    fprintf(lines, "thread %zu %" PRIu64 "\n", i, ended[i]);
    total += ended[i];
  }
  pthread_mutex_unlock(&ended_lock);
  if (lines == NULL) return;
  fprintf(lines, "total %" PRIu64 "\n", total);
  fclose(lines);
  FILE *out = out_path != NULL ? fopen(out_path, "w") : stderr;
  if (out == NULL) {
    fprintf(stderr, "insn_count: cannot write %s\n", out_path);
    out = stderr;
  }
  fputs(text, out);
  if (out != stderr) fclose(out);
  free(text);
}

QEMU_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc, char **argv) {
  (void)info;
  for (int i = 0; i < argc; ++i) {
    if (strncmp(argv[i], "out=", 4) == 0) {
      out_path = strdup(argv[i] + 4);
    } else {
      fprintf(stderr, "insn_count: unknown argument '%s' (out=FILE)\n", argv[i]);
      return -1;
    }
  }
  qemu_plugin_register_vcpu_init_cb(id, thread_started);
  qemu_plugin_register_vcpu_exit_cb(id, thread_ended);
  qemu_plugin_register_vcpu_tb_trans_cb(id, translated);
  qemu_plugin_register_atexit_cb(id, report, NULL);
  return 0;
}
