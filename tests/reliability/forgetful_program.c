/* A program that never stops its connection: it ends while the camera streams, by returning from
 * main, by calling exit on the main thread, or by calling exit from one of the library's callbacks.
 * The first argument says which: return, exit, status-callback, frame-callback, or held-worker
 * (returns from main while the worker is held in the status callback for good). */
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

int main(int argc, char **argv) {
  const char *how = argc > 1 ? argv[1] : "";
  QuorvaApi api;
  init_Quorva(&api);
  if (strcmp(how, "status-callback") == 0) api.setStatusCallback(exit_from_status);
  if (strcmp(how, "held-worker") == 0) api.setStatusCallback(hold_worker);
  api.startStreamming(strcmp(how, "frame-callback") == 0 ? exit_from_frame : ignore_frame);
  if (!quorva_waitStreammingStarted(30000)) return 2;
  if (strcmp(how, "return") == 0) return 0;
  if (strcmp(how, "exit") == 0) exit(0);
  if (strcmp(how, "held-worker") == 0) {
    const struct timespec tick = {0, 5000000};
    for (int i = 0; i < 6000 && !atomic_load(&worker_held); ++i) nanosleep(&tick, NULL);
    return atomic_load(&worker_held) ? 0 : 6;
  }
  /* A callback ends the process well before this wait does. */
  quorva_waitStreammingEnded(30000);
  return 5;
}
