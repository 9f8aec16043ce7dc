#include "supervisor.h"

#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "output.h"

namespace tarqen_ctl {
namespace {

using namespace std::chrono_literals;

// A lock, not a 64-bit atomic: ARMv6 has no lock-free one, and only the two threads use it.
std::mutex bound_mutex;
Clock::time_point command_bound = Clock::time_point::max();  // guarded by bound_mutex

Clock::time_point current_bound() {
  std::lock_guard<std::mutex> lock(bound_mutex);
  return command_bound;
}

// A command notices the end of its own waits within a fraction of a second and reports it in its
// own words; only a command that is still inside a camera request this long after is abandoned.
constexpr auto kBoundSlack = 1s;
// How long a command may take to notice a quit signal and give the camera back in the usual way
// (the library's worker ends within a second of a stop).
constexpr auto kQuitGrace = 1s;
// With the camera given back, what is left is writing the answer; a file being written is not cut
// short in its middle.
constexpr auto kQuitGraceWithoutCamera = 500ms;
// For the library's worker to stop the stream, and then to close the camera: a request that never
// returns keeps its handle, whose interfaces the kernel frees when the process ends.
constexpr auto kAbandonRelease = 2s;
constexpr std::uint32_t kAbandonSliceMs = 50;
constexpr std::uint32_t kAbandonCloseMs = 200;
// How soon a reader of standard output that went away is noticed when nothing is written.
constexpr auto kOutputCheck = 250ms;

sem_t command_done;

// With no events asked for, a pipe without a reader reports POLLERR and a terminal that hung up
// POLLHUP; a file or /dev/null report neither.
bool output_reader_gone() {
  pollfd watched{STDOUT_FILENO, 0, 0};
  return poll(&watched, 1, 0) > 0 && (watched.revents & (POLLERR | POLLHUP)) != 0;
}

[[noreturn]] void abandon(const QuorvaApi &api, int status) {
  api.stopStreamming();
  // The stream stops whatever the command's request does; the close then waits for that request,
  // which may never end.
  const Clock::time_point until = Clock::now() + kAbandonRelease;
  while (!quorva_waitStreammingEnded(kAbandonSliceMs) && stream_running() && Clock::now() < until) {}
  quorva_waitStreammingEnded(kAbandonCloseMs);
  // No flush and no exit handlers: the command's thread may be inside a write to standard output,
  // holding its lock, and the library's exit handler would wait for the stuck request again.
  _exit(status);
}

void wait_a_little(Clock::time_point until) {
  const auto since_epoch = until.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  timespec at{};
  at.tv_sec = static_cast<time_t>(seconds.count());
  at.tv_nsec = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count());
  // A quit signal ends the wait early (EINTR): this is the thread that takes them.
  sem_clockwait(&command_done, CLOCK_MONOTONIC, &at);
}

std::string seconds_text(double seconds) {
  std::ostringstream text;
  text << seconds << " s";
  return text.str();
}

}  // namespace

void set_command_bound(Clock::time_point bound) {
  std::lock_guard<std::mutex> lock(bound_mutex);
  command_bound = bound;
}

int run_bounded(const QuorvaApi &api, Clock::time_point deadline, double timeout_seconds,
                const std::function<int()> &command) {
  sem_init(&command_done, 0, 0);
  set_command_bound(deadline);
  std::atomic<int> status{0};
  std::atomic<bool> done{false};

  // The command's thread, and every thread the library starts from it, leaves the quit signals to
  // this one.
  sigset_t quit_signals, previous;
  sigemptyset(&quit_signals);
  for (int signal_number : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&quit_signals, signal_number);
  pthread_sigmask(SIG_BLOCK, &quit_signals, &previous);
  std::thread worker([&] {
    status.store(command());
    done.store(true);
    sem_post(&command_done);
  });
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);

  std::optional<Clock::time_point> quit_at;
  for (;;) {
    if (done.load()) break;
    if (!interrupted() && output_reader_gone()) request_stop(128 + SIGPIPE);
    const Clock::time_point now = Clock::now();
    const CameraUse use = camera_use();
    if (interrupted()) {
      if (!quit_at) quit_at = now;
      if ((use == CameraUse::None && now - *quit_at >= kQuitGraceWithoutCamera) ||
          (use == CameraUse::Busy && now - *quit_at >= kQuitGrace)) {
        if (interrupting_signal() != 0 && interrupting_signal() != SIGPIPE) complain("interrupted");
        abandon(api, interrupted_status());
      }
    } else if (use == CameraUse::Busy) {
      const Clock::time_point bound = current_bound();
      if (now - kBoundSlack >= bound) {
        complain("the camera did not answer within " + seconds_text(timeout_seconds));
        abandon(api, 1);
      }
    }
    wait_a_little(now + kOutputCheck);
  }
  worker.join();
  return status.load();
}

}  // namespace tarqen_ctl
