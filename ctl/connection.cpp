#include "connection.h"

#include <semaphore.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <utility>

#include "commands.h"
#include "controls.h"

namespace tarqen_ctl {
namespace {

using namespace std::chrono_literals;

// What the callbacks hand to the command's thread. Never destroyed: a late callback of the
// library's worker may still run while the process exits.
struct Inbox {
  std::mutex mutex;  // guards everything below
  std::vector<StatusEvent> events;
  bool want_frame = false;
  int width = 0;
  int height = 0;
  std::optional<Frame> frame;
  std::vector<QuorvaConnectionEvent> camera_events;  // while the command follows the camera
};
Inbox &inbox = *new Inbox;

// Posted once for every arrival and every signal; the waiting thread looks at everything each
// time it wakes, so a count that runs ahead only costs an extra look.
sem_t wake;

// Why the command is to finish: 0 while nothing asked it to, otherwise the exit status to end
// with. A word, not a bool: ARMv6 has exclusive loads and stores for words only, so an atomic bool
// is not lock-free there.
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler stores into it");
std::atomic<int> stop_status{0};

std::atomic<int> camera_state{static_cast<int>(CameraUse::None)};

void set_camera_use(CameraUse use) { camera_state.store(static_cast<int>(use)); }

// The library's progress lines, seen on the worker thread: how far a connection got.
std::atomic<bool> verbose_progress{false};
std::atomic<bool> saw_found{false};
std::atomic<bool> saw_opened{false};
std::atomic<bool> saw_streaming{false};
std::atomic<bool> saw_done_streaming{false};

std::atomic<bool> following_camera{false};
std::atomic<bool> camera_lost{false};

void stop_with(int status) {
  int none = 0;
  stop_status.compare_exchange_strong(none, status);
  sem_post(&wake);  // async-signal-safe
}

void on_signal(int signal_number) { stop_with(128 + signal_number); }

void on_progress(const char *line) {
  if (std::strcmp(line, "Device found") == 0) saw_found.store(true);
  if (std::strcmp(line, "Device opened") == 0) saw_opened.store(true);
  if (std::strcmp(line, "Streaming...") == 0) saw_streaming.store(true);
  if (std::strcmp(line, "Done streaming.") == 0) saw_done_streaming.store(true);
  if (verbose_progress.load()) std::fprintf(stderr, "%s\n", line);
}

// Runs on the thread that ran the status query. Nothing may unwind into the library.
void on_status(const char *name, int16_t value) {
  try {
    {
      std::lock_guard<std::mutex> lock(inbox.mutex);
      inbox.events.push_back({event_name(name), value});
    }
    sem_post(&wake);
  } catch (...) {
    // Out of memory: the event is lost, the connection goes on.
  }
}

// Runs on libuvc's frame thread, for every frame, until one whole MJPEG picture of the asked size
// has been kept; broken or oversized frames are passed over.
void on_frame(uvc_frame_t *frame, void *) {
  try {
    int width = 0, height = 0;
    {
      std::lock_guard<std::mutex> lock(inbox.mutex);
      if (!inbox.want_frame || inbox.frame) return;
      width = inbox.width;
      height = inbox.height;
    }
    if (frame == nullptr || frame->frame_format != UVC_FRAME_FORMAT_MJPEG) return;
    const auto *data = static_cast<const std::uint8_t *>(frame->data);
    const std::optional<tarqen_mjpeg::JpegLayout> layout = tarqen_mjpeg::inspect_jpeg(data, frame->data_bytes);
    if (!layout || layout->width != width || layout->height != height) return;
    Frame kept{std::vector<std::uint8_t>(data, data + layout->length), *layout};
    {
      std::lock_guard<std::mutex> lock(inbox.mutex);
      if (inbox.frame) return;
      inbox.frame = std::move(kept);
    }
    sem_post(&wake);
  } catch (...) {
    // Out of memory: the next frame is tried.
  }
}

// Runs on the library's worker thread.
void on_connection(QuorvaConnectionEvent event) {
  try {
    if (event == QUORVA_CAMERA_LOST) camera_lost.store(true);
    if (following_camera.load()) {
      std::lock_guard<std::mutex> lock(inbox.mutex);
      inbox.camera_events.push_back(event);
    }
    sem_post(&wake);
  } catch (...) {
    // Out of memory: the line for this event is lost, watching goes on.
  }
}

bool has_mail() {
  std::lock_guard<std::mutex> lock(inbox.mutex);
  return !inbox.events.empty() || inbox.frame.has_value() || !inbox.camera_events.empty();
}

// The worker ends within a second of a stop (its poll sleeps one second); this bounds a worker
// stuck in a camera that stopped answering.
constexpr std::uint32_t kReleaseTimeoutMs = 10000;

}  // namespace

void install_signal_handlers() {
  sem_init(&wake, 0, 0);
  signal(SIGPIPE, SIG_IGN);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction previous {};
    if (sigaction(signal_number, nullptr, &previous) != 0 || previous.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    // A second signal ends the process at once, for a user who will not wait for the camera.
    action.sa_flags = SA_RESETHAND;
    sigaction(signal_number, &action, nullptr);
  }
}

bool interrupted() { return stop_status.load() != 0; }

int interrupting_signal() {
  const int status = stop_status.load();
  return status > 128 ? status - 128 : 0;
}

int interrupted_status() { return stop_status.load(); }

void request_stop(int status) { stop_with(status); }

bool stream_running() { return saw_streaming.load() && !saw_done_streaming.load(); }

CameraUse camera_use() { return static_cast<CameraUse>(camera_state.load()); }

CameraBusy::CameraBusy() { set_camera_use(CameraUse::Busy); }
CameraBusy::~CameraBusy() { set_camera_use(CameraUse::None); }

bool camera_left_mid_command() { return camera_lost.load() && !following_camera.load(); }

int status_after(int status) {
  // A signal's status, or bad input, says more than the camera's absence.
  if (!camera_left_mid_command() || status == kExitUsage || status > 128) return status;
  std::fputs("tarqen_cam_ctl: the camera was disconnected during the command\n", stderr);
  return kExitCamera;
}

Clock::time_point deadline_after(double seconds) {
  const Clock::time_point now = Clock::now();
  const std::chrono::duration<double> left = Clock::time_point::max() - now;
  if (seconds >= left.count()) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

Connection::Connection(const QuorvaApi &api, bool verbose) : api_(api) {
  verbose_progress.store(verbose);
  quorva_setProgressCallback(on_progress);
}

Connection::~Connection() { release(); }

OpenResult Connection::open(Clock::time_point deadline, const std::optional<StreamMode> &mode, bool want_frame) {
  saw_found.store(false);
  saw_opened.store(false);
  saw_streaming.store(false);
  saw_done_streaming.store(false);
  {
    std::lock_guard<std::mutex> lock(inbox.mutex);
    inbox.events.clear();
    inbox.frame.reset();
    inbox.want_frame = want_frame;
    inbox.width = mode ? mode->width : 0;
    inbox.height = mode ? mode->height : 0;
  }
  if (mode) api_.setStreamFormat(UVC_FRAME_FORMAT_MJPEG, mode->width, mode->height, mode->fps);
  api_.setStatusCallback(on_status);
  quorva_setConnectionCallback(on_connection);
  quorva_setControlOnly(!want_frame);
  set_camera_use(CameraUse::Busy);
  api_.startStreamming(on_frame);
  started_ = true;

  // In short slices, so that an interrupt is not held up for the whole timeout.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const auto slice = std::clamp(left, 0ms, std::chrono::milliseconds(100ms));
    if (quorva_waitStreammingStarted(static_cast<std::uint32_t>(slice.count()))) return OpenResult::Connected;
    if (interrupted()) return OpenResult::Interrupted;
    // The worker gave up: its progress lines tell how far it got.
    if (quorva_waitStreammingEnded(0)) {
      if (!saw_found.load()) return OpenResult::NoCamera;
      if (!saw_opened.load()) return OpenResult::OpenRefused;
      return OpenResult::StreamRefused;
    }
    if (Clock::now() >= deadline) return OpenResult::TimedOut;
  }
}

void Connection::release() {
  if (!started_) return;
  started_ = false;
  set_camera_use(CameraUse::Releasing);
  api_.stopStreamming();
  if (!quorva_waitStreammingEnded(kReleaseTimeoutMs)) {
    std::fprintf(stderr, "tarqen_cam_ctl: the camera connection did not end within %u s\n", kReleaseTimeoutMs / 1000);
  }
  api_.setStatusCallback(nullptr);
  {
    std::lock_guard<std::mutex> lock(inbox.mutex);
    inbox.want_frame = false;
  }
  set_camera_use(CameraUse::None);
}

void Connection::follow_camera() {
  following_camera.store(true);
  quorva_setReconnect(true);
}

std::vector<QuorvaConnectionEvent> Connection::take_camera_events() {
  std::lock_guard<std::mutex> lock(inbox.mutex);
  return std::exchange(inbox.camera_events, {});
}

bool Connection::wait(Clock::time_point deadline) {
  for (;;) {
    if (camera_left_mid_command()) return false;
    if (has_mail() || interrupted()) return true;
    int result;
    if (deadline == Clock::time_point::max()) {
      result = sem_wait(&wake);
    } else {
      // steady_clock is CLOCK_MONOTONIC on Linux.
      const auto since_epoch = deadline.time_since_epoch();
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
      timespec until{};
      until.tv_sec = static_cast<time_t>(seconds.count());
      until.tv_nsec =
          static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count());
      result = sem_clockwait(&wake, CLOCK_MONOTONIC, &until);
    }
    if (result != 0 && errno == ETIMEDOUT) return has_mail() || interrupted();
  }
}

std::vector<StatusEvent> Connection::take_events() {
  std::lock_guard<std::mutex> lock(inbox.mutex);
  return std::exchange(inbox.events, {});
}

std::optional<Frame> Connection::take_frame() {
  std::lock_guard<std::mutex> lock(inbox.mutex);
  return std::exchange(inbox.frame, std::nullopt);
}

}  // namespace tarqen_ctl
