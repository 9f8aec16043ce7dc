/* A first program on the tarqen_cam library: stream for a few seconds and count the frames, read the
 * camera's firmware version and two of its controls, stop, and wait until the camera is released.
 *
 * Build it against the installed library, with pkg-config:
 *     cc -o tarqen_cam_example tarqen_cam_example.c $(pkg-config --cflags --libs tarqen_cam)
 * or with CMake (CMakeLists.txt beside this file). Without a camera, run it on the virtual camera:
 *     tarqen_vcam_run ./tarqen_cam_example 3
 */
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <tarqen_cam.h>

/* Counted on libuvc's frame thread, read on the main thread. */
static atomic_uint frames;

/* libuvc calls this on its own thread for every frame; the frame stays libuvc's. It must return
 * quickly and must never stop the stream (stopping waits for this very thread). */
static void on_frame(uvc_frame_t *frame, void *user) {
  (void)user;
  if (atomic_fetch_add(&frames, 1) != 0) return;
  /* The first frame is decoded once, to show how a program gets at the picture. */
  uvc_frame_t *rgb = uvc_allocate_frame(frame->width * frame->height * 3);
  if (rgb == NULL) return;
  if (uvc_mjpeg2rgb(frame, rgb) == UVC_SUCCESS)
    printf("first frame: %ux%u, %zu bytes of MJPEG, %zu bytes of RGB\n", (unsigned)frame->width,
           (unsigned)frame->height, frame->data_bytes, rgb->data_bytes);
  uvc_free_frame(rgb);
}

/* Status events come from the library's worker thread (the once-a-second poll). */
static void on_status(const char *name, int16_t value) { printf("status: %s = %d\n", name, value); }

static void sleep_seconds(int seconds) {
  struct timespec pause = {seconds, 0};
  while (nanosleep(&pause, &pause) != 0) {}
}

int main(int argc, char **argv) {
  const int seconds = argc > 1 ? atoi(argv[1]) : 3;

  QuorvaApi camera;
  init_Quorva(&camera);
  camera.setStatusCallback(on_status);
  camera.setStreamFormat(UVC_FRAME_FORMAT_MJPEG, 640, 480, 30);
  camera.startStreamming(on_frame);

  /* The worker thread opens the camera in the background; this returns once it streams, or at once
   * when it could not (no camera, no permission: the reason is on standard error). */
  if (!quorva_waitStreammingStarted(5000)) {
    fprintf(stderr, "the camera did not start streaming: is it attached, and may this user open it?\n");
    camera.stopStreamming();
    quorva_waitStreammingEnded(5000);
    return 1;
  }

  const unsigned before = atomic_load(&frames);
  sleep_seconds(seconds);
  printf("frames: %u in %d s\n", atomic_load(&frames) - before, seconds);

  /* The camera answers these only while the connection is open. */
  uint8_t firmware[8];
  camera.getFirmwareVersion(firmware);
  /* One printf for the line: the status callback prints from the worker thread meanwhile. */
  printf("firmware: %02x %02x %02x %02x %02x %02x %02x %02x\n", firmware[0], firmware[1], firmware[2], firmware[3],
         firmware[4], firmware[5], firmware[6], firmware[7]);

  int16_t brightness = 0, lowest = 0, highest = 0, kelvin = 0;
  camera.getBrightness(&brightness, QUORVA_QUERY_CURRENT);
  camera.getBrightness(&lowest, QUORVA_QUERY_MINIMUM);
  camera.getBrightness(&highest, QUORVA_QUERY_MAXIMUM);
  camera.getWhiteBalance(&kelvin, QUORVA_QUERY_CURRENT);
  printf("brightness: %d (%d to %d)\n", brightness, lowest, highest);
  printf("white balance: %d K\n", kelvin);

  camera.stopStreamming();
  /* stopStreamming only asks; the camera is released when the worker has ended. */
  if (!quorva_waitStreammingEnded(5000)) {
    fprintf(stderr, "the camera was not released within 5 s\n");
    return 1;
  }
  return 0;
}
