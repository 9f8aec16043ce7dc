// tarqen_cam_demo: shows the camera's live picture and drives its controls from a one-key menu on
// standard input. Takes no arguments.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>

#include "preview_display.h"
#include "tarqen_cam.h"

namespace {

// The library holds the camera for at most about a second after a stop request, plus one status
// query; beyond this the camera or libuvc is stuck.
constexpr uint32_t kWorkerEndTimeoutMs = 5000;

void print_status_callback(const char *name, int16_t value) {
  printf("print_status_callback: %s : %d \n", name, value);
}

void print_menu() {
  putchar('\n');
  puts("TARQEN CAM DEMO ");
  puts("------------------------------- ");
  puts("f => focus ");
  puts("1 => set Brightness value to -32 ");
  puts("2 => set Brightness value to 0 ");
  puts("3 => set Brightness value to 32 ");
  puts("9 => get Exposure value ");
  puts("0 => get Brightness/White Balance Maximum, Minimum, Current and Default value ");
  puts("m => stop streamming ");
  puts("q => quit this application ");
  putchar('\n');
  fflush(stdout);
}

// The menu's wording says "Maximum, Minimum, Current and Default"; the lines print default,
// maximum, minimum, current.
void print_brightness_and_white_balance(const QuorvaApi &api) {
  int16_t brightness[4] = {0, 0, 0, 0};
  for (int kind = QUORVA_QUERY_DEFAULT; kind <= QUORVA_QUERY_CURRENT; ++kind) {
    api.getBrightness(&brightness[kind], kind);
  }
  printf("brightness: %d %d %d %d \n", brightness[0], brightness[1], brightness[2], brightness[3]);

  int16_t white_balance[4] = {0, 0, 0, 0};
  api.setWhiteBalance(4600);
  for (int kind = QUORVA_QUERY_DEFAULT; kind <= QUORVA_QUERY_CURRENT; ++kind) {
    api.getWhiteBalance(&white_balance[kind], kind);
  }
  printf("uvc property: %d %d %d %d \n", white_balance[0], white_balance[1], white_balance[2], white_balance[3]);
}

// getchar, with the preview kept alive while no key is there: the main thread is also the
// preview's thread. Standard input is unbuffered (see main), so a readable descriptor means
// getchar will not block, and end of input or a read error shows as readable too.
int read_key(tarqen_demo::PreviewDisplay &display) {
  pollfd input{STDIN_FILENO, POLLIN, 0};
  for (;;) {
    int ready = poll(&input, 1, static_cast<int>(display.idle_time().count()));
    if (ready > 0) return getchar();
    if (ready < 0 && errno != EINTR) return getchar();
    display.pump();
  }
}

// Waits for the worker to release the camera, keeping the preview alive meanwhile.
bool wait_for_worker(tarqen_demo::PreviewDisplay &display) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWorkerEndTimeoutMs);
  while (!quorva_waitStreammingEnded(static_cast<uint32_t>(display.idle_time().count()))) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    display.pump();
  }
  return true;
}

}  // namespace

int main() {
  // One byte per read, so that poll on the descriptor tells whether getchar would block; keys
  // are still read one at a time, as they were typed.
  setvbuf(stdin, nullptr, _IONBF, 0);
  // Before anything can reach highgui: without a display its first call aborts the process.
  tarqen_demo::PreviewDisplay display(tarqen_demo::choose_preview_target());

  QuorvaApi api;
  init_Quorva(&api);
  api.getStreamFormat();
  api.setStreamFormat(UVC_FRAME_FORMAT_MJPEG, 1024, 768, 30);
  api.setStatusCallback(print_status_callback);
  api.startStreamming(cb);
  api.startFocus();

  int key = 0;
  for (;;) {
    // The line end after a key arrives as a key of its own; it must not print the menu again.
    if (key != '\r' && key != '\n') print_menu();
    key = read_key(display);
    if (key == 'q' || key == EOF) break;
    switch (key) {
      case 'f':
        api.startFocus();
        break;
      case '1':
        api.setBrightness(-32);
        break;
      case '2':
        api.setBrightness(0);
        break;
      case '3':
        api.setBrightness(32);
        break;
      case '0':
        print_brightness_and_white_balance(api);
        break;
      case '9': {
        int16_t ev = 0;
        api.getExposure(&ev, QUORVA_QUERY_CURRENT);
        printf("ev %d\n", ev);
        break;
      }
      case 'm':
        api.stopStreamming();
        break;
      default:
        break;
    }
  }

  // Returning with the worker still running would run static destructors under its feet and
  // leave the camera to the kernel's clean-up.
  api.stopStreamming();
  if (!wait_for_worker(display)) {
    fprintf(stderr, "tarqen_cam_demo: the camera connection did not end within %u ms; quitting without it\n",
            kWorkerEndTimeoutMs);
    fflush(stdout);
    _exit(1);
  }
  return 0;
}
