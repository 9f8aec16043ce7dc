#include "camera_session.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <utility>

#include "annotated_mutex.h"
#include "controls.h"

namespace tarqen_session {
namespace {

using tarqen_cam::ConditionVariable;
using tarqen_cam::Mutex;
using tarqen_cam::MutexLock;

// What the library's callbacks hand to the callers' threads. Never destroyed: a late callback of
// the library's worker may still run while the process exits.
struct Mailbox {
  // The only lock of the session; never held while calling into the library or a caller's code.
  Mutex mutex;
  ConditionVariable arrived;
  // Set by close, cleared by open: waiters stop waiting.
  bool closed TARQEN_GUARDED_BY(mutex) = true;
  bool want_frames TARQEN_GUARDED_BY(mutex) = false;
  std::vector<std::uint8_t> frame TARQEN_GUARDED_BY(mutex);
  std::chrono::system_clock::time_point frame_arrived TARQEN_GUARDED_BY(mutex);
  Clock::time_point frame_arrived_steady TARQEN_GUARDED_BY(mutex);
  std::uint64_t frames_arrived TARQEN_GUARDED_BY(mutex) = 0;
  std::uint64_t frame_taken TARQEN_GUARDED_BY(mutex) = 0;
  bool connected TARQEN_GUARDED_BY(mutex) = false;
  std::optional<bool> connection_changed TARQEN_GUARDED_BY(mutex);
  // The camera left the bus and has not streamed again since; with reconnect off the library has
  // given the connection up for good.
  bool lost TARQEN_GUARDED_BY(mutex) = false;
  bool left TARQEN_GUARDED_BY(mutex) = false;
  bool reconnect TARQEN_GUARDED_BY(mutex) = false;
  std::deque<Event> events TARQEN_GUARDED_BY(mutex);
  std::uint64_t events_dropped TARQEN_GUARDED_BY(mutex) = 0;
};
Mailbox &mailbox = *new Mailbox;

std::atomic<Waker> waker{nullptr};

// The library's progress lines, seen on the worker thread: how far a connection got.
std::atomic<bool> verbose_progress{false};
std::atomic<bool> saw_found{false};
std::atomic<bool> saw_opened{false};
std::atomic<bool> saw_streaming{false};
std::atomic<bool> saw_done_streaming{false};

void wake() {
  mailbox.arrived.notify_all();
  if (const Waker w = waker.load()) w();
}

void queue_event(Event event) TARQEN_REQUIRES(mailbox.mutex) {
  if (mailbox.events.size() >= kEventQueueLimit) {
    mailbox.events.pop_front();
    ++mailbox.events_dropped;
  }
  mailbox.events.push_back(std::move(event));
}

void set_connected(bool connected) TARQEN_REQUIRES(mailbox.mutex) {
  if (mailbox.connected == connected) return;
  mailbox.connected = connected;
  mailbox.connection_changed = connected;
}

void on_progress(const char *line) {
  if (std::strcmp(line, "Device found") == 0) saw_found.store(true);
  if (std::strcmp(line, "Device opened") == 0) saw_opened.store(true);
  if (std::strcmp(line, "Done streaming.") == 0) saw_done_streaming.store(true);
  // The first connection announces itself by this line; a camera that returns comes with
  // QUORVA_CAMERA_BACK once its stream runs again.
  if (std::strcmp(line, "Streaming...") == 0) {
    saw_streaming.store(true);
    {
      MutexLock lock(mailbox.mutex);
      set_connected(true);
    }
    wake();
  }
  if (verbose_progress.load()) std::fprintf(stderr, "%s\n", line);
}

// Runs on the thread that ran the status query. Nothing may unwind into the library.
void on_status(const char *name, int16_t value) {
  try {
    Event event{Event::Kind::Status, event_name(name), value};
    {
      MutexLock lock(mailbox.mutex);
      queue_event(std::move(event));
    }
    wake();
  } catch (...) {
    // Out of memory: the event is lost, the connection goes on.
  }
}

// Runs on the library's worker thread, no lock of the library held. Nothing may unwind into it.
void on_connection(QuorvaConnectionEvent event) {
  try {
    {
      MutexLock lock(mailbox.mutex);
      const bool back = event == QUORVA_CAMERA_BACK;
      mailbox.lost = !back;
      if (!back) mailbox.left = true;
      // A frame from before the camera left is no picture of the camera that came back.
      if (back) mailbox.frame_taken = mailbox.frames_arrived;
      if (mailbox.want_frames) set_connected(back);
      queue_event({back ? Event::Kind::CameraBack : Event::Kind::CameraLost, {}, static_cast<int>(event)});
    }
    wake();
  } catch (...) {
    // Out of memory: the event is lost; the state above was set first.
  }
}

// Runs on libuvc's frame thread for every frame. The copy reuses the slot's buffer, so once it has
// grown to the stream's largest frame it never allocates again.
void on_frame(uvc_frame_t *frame, void *) {
  try {
    if (frame == nullptr || frame->frame_format != UVC_FRAME_FORMAT_MJPEG || frame->data_bytes == 0) return;
    const auto *data = static_cast<const std::uint8_t *>(frame->data);
    const auto arrived = std::chrono::system_clock::now();
    const Clock::time_point arrived_steady = Clock::now();
    {
      MutexLock lock(mailbox.mutex);
      if (!mailbox.want_frames) return;
      mailbox.frame.assign(data, data + frame->data_bytes);
      mailbox.frame_arrived = arrived;
      mailbox.frame_arrived_steady = arrived_steady;
      ++mailbox.frames_arrived;
    }
    wake();
  } catch (...) {
    // Out of memory: this frame is skipped.
  }
}

// False once `deadline` has passed. A deadline that is no deadline waits without one: the clock's
// far end does not fit every C library's time_t.
bool wait_for_mail(MutexLock &lock, Clock::time_point deadline) TARQEN_REQUIRES(mailbox.mutex) {
  if (deadline != Clock::time_point::max()) return mailbox.arrived.wait_until(lock, deadline);
  mailbox.arrived.wait(lock);
  return true;
}

}  // namespace

Clock::time_point deadline_after(double seconds) {
  const Clock::time_point now = Clock::now();
  const std::chrono::duration<double> left = Clock::time_point::max() - now;
  if (seconds >= left.count()) return Clock::time_point::max();
  return now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

Refusal refusal() {
  switch (quorva_lastConnectionError()) {
    case UVC_ERROR_BUSY: return Refusal::InUse;
    case UVC_ERROR_ACCESS: return Refusal::NoPermission;
    default: return Refusal::Other;
  }
}

std::string refusal_text() { return uvc_strerror(quorva_lastConnectionError()); }

bool choose_device(const std::optional<std::string> &choice) {
  return quorva_selectDevice(choice ? choice->c_str() : nullptr);
}

Session::~Session() {
  if (open_) close(std::chrono::milliseconds(10000));
}

void Session::open(const Options &options) {
  verbose_progress.store(options.verbose);
  saw_found.store(false);
  saw_opened.store(false);
  saw_streaming.store(false);
  saw_done_streaming.store(false);
  {
    MutexLock lock(mailbox.mutex);
    mailbox.closed = false;
    mailbox.want_frames = options.mode.has_value();
    mailbox.connected = false;
    mailbox.connection_changed.reset();
    mailbox.lost = false;
    mailbox.left = false;
    mailbox.reconnect = options.reconnect;
    mailbox.frames_arrived = 0;
    mailbox.frame_taken = 0;
    mailbox.events.clear();
    mailbox.events_dropped = 0;
  }
  waker.store(options.waker);
  quorva_setProgressCallback(on_progress);
  // The stream control block of each negotiation is a progress line too: shown only when verbose.
  quorva_setDiagnostics(QUORVA_DIAGNOSTICS_PROGRESS);
  if (options.mode)
    api_.setStreamFormat(UVC_FRAME_FORMAT_MJPEG, options.mode->width, options.mode->height, options.mode->fps);
  api_.setStatusCallback(on_status);
  quorva_setConnectionCallback(on_connection);
  quorva_setControlOnly(!options.mode);
  quorva_setReconnect(options.reconnect);
  open_ = true;
  api_.startStreamming(on_frame);
}

std::optional<OpenResult> Session::wait_connected(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  const auto wait = std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, UINT32_MAX);
  if (quorva_waitStreammingStarted(static_cast<std::uint32_t>(wait))) return OpenResult::Connected;
  // The worker gave up: its progress lines tell how far it got.
  if (quorva_waitStreammingEnded(0)) {
    if (!saw_found.load()) return OpenResult::NoCamera;
    if (!saw_opened.load()) return OpenResult::OpenRefused;
    return OpenResult::StreamRefused;
  }
  return std::nullopt;
}

void Session::follow_camera() {
  {
    MutexLock lock(mailbox.mutex);
    mailbox.reconnect = true;
  }
  quorva_setReconnect(true);
}

bool Session::close(std::chrono::milliseconds timeout) {
  if (!open_) return true;
  open_ = false;
  api_.stopStreamming();
  const bool ended = quorva_waitStreammingEnded(static_cast<std::uint32_t>(timeout.count()));
  api_.setStatusCallback(nullptr);
  quorva_setConnectionCallback(nullptr);
  quorva_setReconnect(false);
  {
    MutexLock lock(mailbox.mutex);
    mailbox.closed = true;
    mailbox.want_frames = false;
  }
  // Woken once more: a waiter sees the session closed. The waker goes only after that.
  wake();
  waker.store(nullptr);
  return ended;
}

WaitResult Session::take_frame(Frame &frame, Clock::time_point deadline) {
  MutexLock lock(mailbox.mutex);
  while (!mailbox.closed && !(mailbox.lost && !mailbox.reconnect) && mailbox.frames_arrived == mailbox.frame_taken) {
    if (!wait_for_mail(lock, deadline)) break;
  }
  if (mailbox.closed) return WaitResult::Closed;
  if (mailbox.frames_arrived == mailbox.frame_taken) {
    // Frames that came before the loss are still handed out, the newest first.
    return mailbox.lost && !mailbox.reconnect ? WaitResult::Lost : WaitResult::TimedOut;
  }
  std::swap(frame.bytes, mailbox.frame);
  frame.number = mailbox.frames_arrived;
  frame.arrived = mailbox.frame_arrived;
  frame.arrived_steady = mailbox.frame_arrived_steady;
  mailbox.frame_taken = mailbox.frames_arrived;
  return WaitResult::Ready;
}

std::optional<Event> Session::take_event(Clock::time_point deadline) {
  MutexLock lock(mailbox.mutex);
  while (!mailbox.closed && mailbox.events.empty() && wait_for_mail(lock, deadline)) {}
  if (mailbox.events.empty()) return std::nullopt;
  Event event = std::move(mailbox.events.front());
  mailbox.events.pop_front();
  return event;
}

std::vector<Event> Session::take_events() {
  MutexLock lock(mailbox.mutex);
  std::vector<Event> events(std::make_move_iterator(mailbox.events.begin()),
                            std::make_move_iterator(mailbox.events.end()));
  mailbox.events.clear();
  return events;
}

void Session::return_event(Event event) {
  {
    MutexLock lock(mailbox.mutex);
    mailbox.events.push_front(std::move(event));
  }
  wake();
}

std::uint64_t Session::events_dropped() const {
  MutexLock lock(mailbox.mutex);
  return mailbox.events_dropped;
}

bool Session::has_mail() const {
  MutexLock lock(mailbox.mutex);
  return !mailbox.events.empty() || mailbox.frames_arrived > mailbox.frame_taken;
}

bool Session::connected() const {
  MutexLock lock(mailbox.mutex);
  return mailbox.connected;
}

std::optional<bool> Session::take_connection_change() {
  MutexLock lock(mailbox.mutex);
  return std::exchange(mailbox.connection_changed, std::nullopt);
}

bool Session::camera_left() {
  MutexLock lock(mailbox.mutex);
  return mailbox.left;
}

bool Session::camera_found() const { return saw_found.load(); }

bool Session::running() { return !quorva_waitStreammingEnded(0); }

bool Session::stream_running() { return saw_streaming.load() && !saw_done_streaming.load(); }

}  // namespace tarqen_session
