/* A program that never stops its connection: it ends while the camera streams, by returning from
 * main, by calling exit on the main thread, or by calling exit from one of the library's callbacks.
 * The first argument says which: return, exit, status-callback, frame-callback, held-worker
 * (returns from main while the worker is held in the status callback for good), fork-exit (forked
 * children call exit while another thread asks whether the connection streams, then main returns),
 * start-after-exit (an exit handler of its own, run after the library's, starts streaming again)
 * or query-at-exit (an exit handler of its own, run before the library's, queries the status). */
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "tarqen_cam.h"

static void ignore_frame(uvc_frame_t *frame, void *user) {
  (void)frame;
  (void)user;
}

static void exit_from_frame(uvc_frame_t *frame, void *user) {
  (void)frame;
  (void)user;
  exit(4);
}

static void exit_from_status(const char *name, int16_t value) {
  (void)name;
  (void)value;
  exit(3);
}

static atomic_int worker_held;

static void hold_worker(const char *name, int16_t value) {
  (void)name;
  (void)value;
  atomic_store(&worker_held, 1);
  for (;;) pause();
}

static void start_again(void) {
  quorva_startStreamming(ignore_frame);
  quorva_waitStreammingStarted(5000);
}

static void query_status(void) {
  int16_t ev = 0;
  quorva_getExposure(&ev, QUORVA_QUERY_CURRENT);
}

static atomic_int asking;

static void *ask_whether_started(void *unused) {
  (void)unused;
  while (atomic_load(&asking)) quorva_waitStreammingStarted(0);
  return NULL;
}

enum { kChildren = 8 };

/* 0 when every child ended by itself within ten seconds; 7 when one had to be killed. */
static int fork_children_that_exit(void) {
  pthread_t asker;
  atomic_store(&asking, 1);
  if (pthread_create(&asker, NULL, ask_whether_started, NULL) != 0) return 8;
  pid_t children[kChildren];
  for (int i = 0; i < kChildren; ++i) {
    children[i] = fork();
    if (children[i] == 0) exit(0);
  }
  atomic_store(&asking, 0);
  pthread_join(asker, NULL);
  int status = 0;
  const struct timespec tick = {0, 5000000};
  for (int i = 0; i < kChildren; ++i) {
    if (children[i] < 0) return 8;
    int waited = 0;
    while (waitpid(children[i], NULL, WNOHANG) == 0) {
      if (++waited == 2000) {
        kill(children[i], SIGKILL);
        waitpid(children[i], NULL, 0);
        status = 7;
        break;
      }
      nanosleep(&tick, NULL);
    }
  }
  return status;
}

int main(int argc, char **argv) {
  const char *how = argc > 1 ? argv[1] : "";
  QuorvaApi api;
  init_Quorva(&api);
  if (strcmp(how, "status-callback") == 0) api.setStatusCallback(exit_from_status);
  if (strcmp(how, "held-worker") == 0) api.setStatusCallback(hold_worker);
  /* Registered before the library's handler, so run after it. */
  if (strcmp(how, "start-after-exit") == 0) atexit(start_again);
  api.startStreamming(strcmp(how, "frame-callback") == 0 ? exit_from_frame : ignore_frame);
  if (!quorva_waitStreammingStarted(30000)) return 2;
  if (strcmp(how, "return") == 0) return 0;
  if (strcmp(how, "exit") == 0) exit(0);
  if (strcmp(how, "start-after-exit") == 0) return 0;
  if (strcmp(how, "fork-exit") == 0) return fork_children_that_exit();
  if (strcmp(how, "query-at-exit") == 0) {
    /* Once here, so that this thread's delivery state exists before exit ends the thread; then
     * from a handler registered after the library's, so run before it, while the connection runs. */
    query_status();
    atexit(query_status);
    return 0;
  }
  if (strcmp(how, "held-worker") == 0) {
    const struct timespec tick = {0, 5000000};
    for (int i = 0; i < 6000 && !atomic_load(&worker_held); ++i) nanosleep(&tick, NULL);
    return atomic_load(&worker_held) ? 0 : 6;
  }
  /* A callback ends the process well before this wait does. */
  quorva_waitStreammingEnded(30000);
  return 5;
}
