// tarqen_cam_demo: shows the camera's live picture and drives its controls from a one-key menu on
// standard input. Takes no arguments but --help and --version.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "preview_display.h"
#include "tarqen_cam.h"

namespace {

// The library holds the camera for at most about a second after a stop request, plus one status
// query; beyond this the camera or libuvc is stuck.
constexpr uint32_t kWorkerEndTimeoutMs = 5000;

// Opening the camera and starting its stream takes a fraction of a second; a camera that takes
// longer gets the start-up focus, and the keys typed meanwhile, on no connection.
constexpr uint32_t kConnectionStartTimeoutMs = 5000;

void print_status_callback(const char *name, int16_t value) {
  printf("print_status_callback: %s : %d \n", name, value);
}

// Between the camera's loss and its return, set from the library's worker thread.
std::atomic<bool> camera_away{false};

void print_connection_event(enum QuorvaConnectionEvent event) {
  camera_away.store(event == QUORVA_CAMERA_LOST);
  puts(event == QUORVA_CAMERA_LOST ? "tarqen_cam_demo: the camera is gone; waiting for it to come back"
                                   : "tarqen_cam_demo: the camera is back");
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

// A descriptor of 0-2 left closed by whoever started the demo would be taken by the next file
// opened (the camera's transcript, one of libusb's own), and the menu would be written into it.
void reopen_closed_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower ones are open by now, so open() returns fd itself.
    int null = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

// Quit signals reach the menu loop through a pipe: the handler may run on any thread (the worker,
// libuvc's, Qt's) and at any point, so all it does is write the signal's number; the main thread
// reads it and quits as q does.
int signal_pipe[2] = {-1, -1};

// The main thread may be where it cannot look at the pipe: inside a camera request that never
// returns (libuvc gives control requests no timeout). So the handler itself ends the process at a
// second quit signal, and when the demo has not ended this long after the first one.
constexpr unsigned kQuitBoundSeconds = 10;
static_assert(kQuitBoundSeconds * 1000 > kWorkerEndTimeoutMs, "a quit that waits for the camera ends on its own first");

static_assert(std::atomic<int>::is_always_lock_free, "the signal handlers use it");
std::atomic<int> quit_signals{0};
std::atomic<int> first_quit_signal{0};

void write_to_stderr(const char *text) { [[maybe_unused]] ssize_t written = write(STDERR_FILENO, text, strlen(text)); }

[[noreturn]] void quit_without_the_camera(
    int signal_number,
    const char *line = "tarqen_cam_demo: interrupted; quitting without waiting for the camera to be released\n") {
  // No flush of standard output: the worker may be inside a write to it (a reader that does not
  // read), holding its lock, and line buffering left nothing unwritten here. One line however many
  // signals arrive while the process ends.
  static std::atomic<int> quitting{0};
  if (quitting.exchange(1) == 0) write_to_stderr(line);
  _exit(128 + signal_number);
}

void record_signal(int signal_number) {
  const int saved_errno = errno;
  if (quit_signals.fetch_add(1) > 0) quit_without_the_camera(signal_number);
  first_quit_signal.store(signal_number);
  alarm(kQuitBoundSeconds);
  const unsigned char byte = static_cast<unsigned char>(signal_number);
  // Non-blocking: a pipe that is full already holds a quit request.
  [[maybe_unused]] ssize_t written = write(signal_pipe[1], &byte, 1);
  errno = saved_errno;
}

void quit_bound_passed(int) {
  quit_without_the_camera(first_quit_signal.load(),
                          "tarqen_cam_demo: not ended 10 s after the quit signal (the camera does not answer); "
                          "quitting without waiting for the camera to be released\n");
}

void catch_quit_signals() {
  // A write to a reader that went away (tarqen_cam_demo | head -1) fails with EPIPE instead of
  // killing the process with the camera claimed; the menu loop notices the reader is gone.
  signal(SIGPIPE, SIG_IGN);
  if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    perror("tarqen_cam_demo: pipe");
    return;
  }
  struct sigaction bound {};
  bound.sa_handler = quit_bound_passed;
  sigemptyset(&bound.sa_mask);
  sigaction(SIGALRM, &bound, nullptr);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction previous {};
    // Ignored when the demo was started: a background job of a shell, or under nohup.
    if (sigaction(signal_number, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = record_signal;
    sigemptyset(&action.sa_mask);
    // The library's and libuvc's blocking calls are not written to see EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(signal_number, &action, nullptr);
  }
}

// The number of a quit signal that arrived and was not taken yet; 0 if none.
int take_signal() {
  unsigned char byte = 0;
  return read(signal_pipe[0], &byte, 1) == 1 ? byte : 0;
}

bool signal_pending() {
  pollfd readable{signal_pipe[0], POLLIN, 0};
  return poll(&readable, 1, 0) > 0;
}

// Waits until the worker streams from the camera, or has failed to; a quit signal ends the wait
// early and is left for the menu loop. No frame can arrive before then, so the preview has
// nothing to do.
void wait_for_connection() {
  constexpr uint32_t kSliceMs = 10;  // how soon a quit signal is noticed
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectionStartTimeoutMs);
  while (!quorva_waitStreammingStarted(kSliceMs)) {
    // A worker that ended without streaming (no camera) answers false at once, every time.
    if (quorva_waitStreammingEnded(0) || signal_pending() || std::chrono::steady_clock::now() >= deadline) return;
  }
}

// What the menu loop acts on next.
struct Event {
  int key = 0;
  int signal_number = 0;     // a quit signal arrived
  bool output_gone = false;  // standard output's reader went away, or its terminal hung up
};

// The next key, quit signal or loss of standard output, with the preview kept alive meanwhile:
// the main thread is also the preview's thread. Standard input is unbuffered (see main), so a
// readable descriptor means getchar will not block, and end of input or a read error shows as
// readable too.
Event next_event(tarqen_demo::PreviewDisplay &display) {
  // With no events asked for, standard output reports only POLLERR (a pipe without a reader) or
  // POLLHUP; a terminal, a file or /dev/null report neither.
  pollfd watched[] = {{signal_pipe[0], POLLIN, 0}, {STDOUT_FILENO, 0, 0}, {STDIN_FILENO, POLLIN, 0}};
  for (;;) {
    int ready = poll(watched, 3, static_cast<int>(display.idle_time().count()));
    if (ready < 0 && errno != EINTR) return Event{getchar()};
    if (ready > 0) {
      if (watched[0].revents != 0) {
        if (int signal_number = take_signal()) return Event{0, signal_number};
      }
      if (watched[1].revents & (POLLERR | POLLHUP)) return Event{0, 0, true};
      if (watched[2].revents != 0) return Event{getchar()};
    }
    display.pump();
  }
}

// Waits for the worker to release the camera, keeping the preview alive meanwhile. An interrupt
// now means the user will not wait: the process ends at once, camera or not.
bool wait_for_worker(tarqen_demo::PreviewDisplay &display) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWorkerEndTimeoutMs);
  while (!quorva_waitStreammingEnded(static_cast<uint32_t>(display.idle_time().count()))) {
    if (take_signal() == SIGINT) quit_without_the_camera(SIGINT);
    if (std::chrono::steady_clock::now() >= deadline) return false;
    display.pump();
  }
  return true;
}

// One key of the menu; keys without an action do nothing, and neither do those that talk to the
// camera while it is away.
void act_on(const QuorvaApi &api, int key) {
  if (camera_away.load() && key != 'm') return;
  switch (key) {
    case 'f': api.startFocus(); break;
    case '1': api.setBrightness(-32); break;
    case '2': api.setBrightness(0); break;
    case '3': api.setBrightness(32); break;
    case '0': print_brightness_and_white_balance(api); break;
    case '9': {
      int16_t ev = 0;
      api.getExposure(&ev, QUORVA_QUERY_CURRENT);
      printf("ev %d\n", ev);
      break;
    }
    case 'm': api.stopStreamming(); break;
    default: break;
  }
}

// Runs the menu until q, end of input, a quit signal or the loss of standard output. Returns the
// exit status that calls for: 0, or 128 plus the signal's number, as a shell reports a signal.
int run_menu(const QuorvaApi &api, tarqen_demo::PreviewDisplay &display) {
  int key = 0;
  for (;;) {
    // The line end after a key arrives as a key of its own; it must not print the menu again.
    if (key != '\r' && key != '\n') print_menu();
    Event event = next_event(display);
    if (event.signal_number != 0) return 128 + event.signal_number;
    if (event.output_gone) return 0;
    key = event.key;
    if (key == 'q' || key == EOF) return 0;
    act_on(api, key);
  }
}

constexpr const char *kUsage = R"(Usage: tarqen_cam_demo [--help] [--version]
Shows the camera's live picture in the window "Test" and drives its controls from a
one-key menu on standard input. Without a display the newest frame is written once a
second to a JPEG file instead.

Keys:
  f        one-shot focus
  1, 2, 3  brightness -32, 0, 32
  9        a status query; prints ev N
  0        brightness and white balance: default, maximum, minimum, current
  m        stop streaming and close the camera; the menu keeps running
  q        quit

Environment:
  TARQEN_CAM_PREVIEW_FILE  the preview file without a display (tarqen_cam_preview.jpg)
  TARQEN_CAM_PREVIEW_SCALE 1, 2 or 4: the window shows only the newest frame, decoded
                           the cheap way at 1/1, 1/2 or 1/4 of its size (a slow core)
  QT_QPA_PLATFORM          Qt's platform, for example wayland or offscreen

Exit status: 0 after q, the end of input, or a reader of the output that went away;
128 plus the signal's number after SIGINT (130), SIGHUP (129) or SIGTERM (143); 1 when
the camera connection did not end within 5 s. A second signal ends the demo at once.
)";

// --help and --version answer and end the program; anything else is refused.
void answer_arguments(int argc, char **argv) {
  if (argc < 2) return;
  const char *argument = argv[1];
  if (argc == 2 && strcmp(argument, "--help") == 0) {
    fputs(kUsage, stdout);
  } else if (argc == 2 && strcmp(argument, "--version") == 0) {
    puts("tarqen_cam_demo " TARQEN_CAM_VERSION_STRING);
  } else {
    fprintf(stderr, "tarqen_cam_demo: unexpected argument '%s'\n", argc == 2 ? argument : argv[argc - 1]);
    fputs("Usage: tarqen_cam_demo [--help] [--version]\n", stderr);
    exit(2);
  }
  exit(fflush(stdout) == 0 && !ferror(stdout) ? 0 : 1);
}

}  // namespace

int main(int argc, char **argv) {
  reopen_closed_standard_descriptors();
  answer_arguments(argc, argv);
  // While this is the only thread: each frame's buffer then reuses the previous frame's pages
  // instead of faulting fresh ones in (hundreds a frame on 32-bit). A refusal (AddressSanitizer
  // refuses them all) only makes frames cost more, so it goes unreported.
  tarqen_demo::reuse_frame_memory();
  catch_quit_signals();
  // One byte per read, so that poll on the descriptor tells whether getchar would block; keys
  // are still read one at a time, as they were typed.
  setvbuf(stdin, nullptr, _IONBF, 0);
  // Status lines are printed between keys, from the worker thread: a reader on a pipe (a script, a
  // logger) must get each as it happens, not with the next menu.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // Before anything can reach highgui: without a display its first call aborts the process.
  tarqen_demo::PreviewDisplay display(tarqen_demo::choose_preview_target());

  QuorvaApi api;
  init_Quorva(&api);
  const bool camera_attached = api.getStreamFormat() != nullptr;
  api.setStreamFormat(UVC_FRAME_FORMAT_MJPEG, 1024, 768, 30);
  api.setStatusCallback(print_status_callback);
  // A camera that leaves (a cable, a hub, the supply) is waited for, and streams again when back.
  quorva_setConnectionCallback(print_connection_event);
  quorva_setReconnect(true);
  api.startStreamming(cb);
  // A focus triggered before the worker has opened the camera is dropped, and keys read before
  // then act on no connection: both wait for the stream, a bounded time. A camera that was not
  // there is waited for by the worker; the menu need not wait for it.
  if (camera_attached) wait_for_connection();
  api.startFocus();

  const int status = run_menu(api, display);

  // Returning with the worker still running would run static destructors under its feet and
  // leave the camera to the kernel's clean-up, without its kernel driver.
  api.stopStreamming();
  if (!wait_for_worker(display)) {
    // _exit, as at a second interrupt: exit-time clean-up could wait on the stuck worker.
    fprintf(stderr, "tarqen_cam_demo: the camera connection did not end within %u ms; quitting without it\n",
            kWorkerEndTimeoutMs);
    _exit(1);
  }
  const std::string summary = display.summary();
  if (!summary.empty()) puts(summary.c_str());
  return status;
}
