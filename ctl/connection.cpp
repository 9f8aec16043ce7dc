#include "connection.h"

#include <semaphore.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <utility>

#include "exit_status.h"

namespace tarqen_ctl {
namespace {

using namespace std::chrono_literals;

// Posted once for every arrival and every signal; the waiting thread looks at everything each
// time it wakes, so a count that runs ahead only costs an extra look.
sem_t wake;

// The session's waker: async-signal-safe, never blocks.
void post_wake() { sem_post(&wake); }

// Why the command is to finish: 0 while nothing asked it to, otherwise the exit status to end
// with. A word, not a bool: ARMv6 has exclusive loads and stores for words only, so an atomic bool
// is not lock-free there.
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler stores into it");
std::atomic<int> stop_status{0};

std::atomic<int> camera_state{static_cast<int>(CameraUse::None)};

void set_camera_use(CameraUse use) { camera_state.store(static_cast<int>(use)); }

std::atomic<bool> following_camera{false};

void stop_with(int status) {
  int none = 0;
  stop_status.compare_exchange_strong(none, status);
  sem_post(&wake);  // async-signal-safe
}

void on_signal(int signal_number) { stop_with(128 + signal_number); }

// The worker ends within a second of a stop (its poll sleeps one second); this bounds a worker
// stuck in a camera that stopped answering.
constexpr std::chrono::milliseconds kReleaseTimeout = 10000ms;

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

bool stream_running() { return tarqen_session::Session::stream_running(); }

CameraUse camera_use() { return static_cast<CameraUse>(camera_state.load()); }

CameraBusy::CameraBusy() { set_camera_use(CameraUse::Busy); }
CameraBusy::~CameraBusy() { set_camera_use(CameraUse::None); }

bool camera_left_mid_command() { return tarqen_session::Session::camera_left() && !following_camera.load(); }

int status_after(int status) {
  // A signal's status, or bad input, says more than the camera's absence.
  if (!camera_left_mid_command() || status == kExitUsage || status > 128) return status;
  std::fputs("tarqen_cam_ctl: the camera was disconnected during the command\n", stderr);
  return kExitCamera;
}

Connection::Connection(const QuorvaApi &api, bool verbose) : session_(api), verbose_(verbose) {}

Connection::~Connection() { release(); }

OpenResult Connection::open(Clock::time_point deadline, const std::optional<StreamMode> &mode) {
  width_ = mode ? mode->width : 0;
  height_ = mode ? mode->height : 0;
  tarqen_session::Options options;
  options.mode = mode;
  options.verbose = verbose_;
  options.waker = post_wake;
  set_camera_use(CameraUse::Busy);
  session_.open(options);

  // In short slices, so that an interrupt is not held up for the whole timeout.
  for (;;) {
    const Clock::time_point slice_end = std::min(deadline, Clock::now() + 100ms);
    if (const std::optional<tarqen_session::OpenResult> result = session_.wait_connected(slice_end)) {
      switch (*result) {
        case tarqen_session::OpenResult::Connected: return OpenResult::Connected;
        case tarqen_session::OpenResult::NoCamera: return OpenResult::NoCamera;
        case tarqen_session::OpenResult::OpenRefused: return OpenResult::OpenRefused;
        case tarqen_session::OpenResult::StreamRefused: return OpenResult::StreamRefused;
      }
    }
    if (interrupted()) return OpenResult::Interrupted;
    if (Clock::now() >= deadline) return OpenResult::TimedOut;
  }
}

void Connection::release() {
  if (!session_.is_open()) return;
  set_camera_use(CameraUse::Releasing);
  if (!session_.close(kReleaseTimeout)) {
    std::fprintf(stderr, "tarqen_cam_ctl: the camera connection did not end within %u s\n",
                 static_cast<unsigned>(kReleaseTimeout.count() / 1000));
  }
  set_camera_use(CameraUse::None);
}

void Connection::follow_camera() {
  following_camera.store(true);
  session_.follow_camera();
}

bool Connection::wait(Clock::time_point deadline) {
  for (;;) {
    if (camera_left_mid_command()) return false;
    if (session_.has_mail() || interrupted()) return true;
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
    if (result != 0 && errno == ETIMEDOUT) return session_.has_mail() || interrupted();
  }
}

std::vector<Event> Connection::take_events() {
  std::vector<Event> events = session_.take_events();
  // A command that does not follow the camera ends at its loss (wait() says so); it shows no line
  // for it.
  if (!following_camera.load()) {
    events.erase(
        std::remove_if(events.begin(), events.end(), [](const Event &e) { return e.kind != Event::Kind::Status; }),
        events.end());
  }
  return events;
}

std::optional<Frame> Connection::take_frame() {
  while (session_.take_frame(raw_, Clock::now()) == tarqen_session::WaitResult::Ready) {
    const std::optional<tarqen_mjpeg::JpegLayout> layout =
        tarqen_mjpeg::inspect_jpeg(raw_.bytes.data(), raw_.bytes.size());
    if (!layout || layout->width != width_ || layout->height != height_) continue;
    return Frame{std::vector<std::uint8_t>(raw_.bytes.data(), raw_.bytes.data() + layout->length), *layout};
  }
  return std::nullopt;
}

}  // namespace tarqen_ctl
