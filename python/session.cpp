#include "session.h"

#include <turbojpeg.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "connection.h"
#include "controls.h"
#include "tarqen_cam.h"

namespace tarqen_py {
namespace {

// What the library's callbacks hand to the callers' threads. Never destroyed: a late callback of
// the library's worker may still run while the process exits.
struct Mailbox {
  std::mutex mutex;  // guards everything below; never held while calling into the library
  std::condition_variable arrived;
  // Set by close_connection, cleared by start_connection: waiters stop waiting.
  bool closed = true;
  std::vector<std::uint8_t> frame;
  std::uint64_t frames_arrived = 0;
  std::uint64_t frame_taken = 0;
  // The camera left the bus and has not streamed again since; with reconnect off the library has
  // given the connection up for good.
  bool lost = false;
  bool reconnect = false;
  std::deque<StatusEvent> events;
  std::uint64_t events_dropped = 0;
};
Mailbox &mailbox = *new Mailbox;

std::atomic<bool> verbose_progress{false};
std::atomic<bool> saw_found{false};
std::atomic<bool> saw_opened{false};

void on_progress(const char *line) {
  if (std::strcmp(line, "Device found") == 0) saw_found.store(true);
  if (std::strcmp(line, "Device opened") == 0) saw_opened.store(true);
  if (verbose_progress.load()) std::fprintf(stderr, "%s\n", line);
}

// Under the mailbox's lock.
void queue_event(StatusEvent event) {
  if (mailbox.events.size() >= kEventQueueLimit) {
    mailbox.events.pop_front();
    ++mailbox.events_dropped;
  }
  mailbox.events.push_back(std::move(event));
}

// Runs on the thread that ran the status query. Nothing may unwind into the library.
void on_status(const char *name, int16_t value) {
  try {
    std::string python_name = tarqen_ctl::event_name(name);
    std::replace(python_name.begin(), python_name.end(), '-', '_');
    {
      std::lock_guard<std::mutex> lock(mailbox.mutex);
      queue_event({std::move(python_name), value});
    }
    mailbox.arrived.notify_all();
  } catch (...) {
    // Out of memory: the event is lost, the connection goes on.
  }
}

// Runs on the library's worker thread, no lock of the library held. Nothing may unwind into it.
void on_connection(QuorvaConnectionEvent event) {
  try {
    {
      std::lock_guard<std::mutex> lock(mailbox.mutex);
      mailbox.lost = event == QUORVA_CAMERA_LOST;
      queue_event({mailbox.lost ? "camera_lost" : "camera_back", static_cast<int>(event)});
    }
    mailbox.arrived.notify_all();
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
    {
      std::lock_guard<std::mutex> lock(mailbox.mutex);
      mailbox.frame.assign(data, data + frame->data_bytes);
      ++mailbox.frames_arrived;
    }
    mailbox.arrived.notify_all();
  } catch (...) {
    // Out of memory: this frame is skipped.
  }
}

// One decoder per thread: a TurboJPEG handle is not to be shared between threads, and making one
// per frame would cost an allocation of its tables each time.
struct Decoder {
  tjhandle handle = tjInitDecompress();
  ~Decoder() {
    if (handle != nullptr) tjDestroy(handle);
  }
};
tjhandle thread_decoder() {
  thread_local Decoder decoder;
  return decoder.handle;
}

}  // namespace

void start_connection(const StreamMode &mode, bool verbose, bool reconnect) {
  verbose_progress.store(verbose);
  saw_found.store(false);
  saw_opened.store(false);
  {
    std::lock_guard<std::mutex> lock(mailbox.mutex);
    mailbox.closed = false;
    mailbox.lost = false;
    mailbox.reconnect = reconnect;
    mailbox.frames_arrived = 0;
    mailbox.frame_taken = 0;
    mailbox.events.clear();
    mailbox.events_dropped = 0;
  }
  quorva_setProgressCallback(on_progress);
  quorva_setStreamFormat(UVC_FRAME_FORMAT_MJPEG, mode.width, mode.height, mode.fps);
  quorva_setStatusCallback(on_status);
  quorva_setConnectionCallback(on_connection);
  quorva_setReconnect(reconnect);
  quorva_startStreamming(on_frame);
}

bool camera_found() { return saw_found.load(); }

std::optional<OpenResult> wait_streaming(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  const auto wait = std::max<std::chrono::milliseconds::rep>(left.count(), 0);
  if (quorva_waitStreammingStarted(static_cast<std::uint32_t>(wait))) return OpenResult::Streaming;
  // The worker gave up: its progress lines tell how far it got.
  if (quorva_waitStreammingEnded(0)) {
    if (!saw_found.load()) return OpenResult::NoCamera;
    if (!saw_opened.load()) return OpenResult::OpenRefused;
    return OpenResult::StreamRefused;
  }
  return std::nullopt;
}

bool close_connection(std::chrono::milliseconds timeout) {
  quorva_stopStreamming();
  const bool ended = quorva_waitStreammingEnded(static_cast<std::uint32_t>(timeout.count()));
  quorva_setStatusCallback(nullptr);
  quorva_setConnectionCallback(nullptr);
  quorva_setReconnect(false);
  {
    std::lock_guard<std::mutex> lock(mailbox.mutex);
    mailbox.closed = true;
  }
  mailbox.arrived.notify_all();
  return ended;
}

bool connection_running() { return !quorva_waitStreammingEnded(0); }

WaitResult take_frame(RawFrame &frame, Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mailbox.mutex);
  const auto given_up = [] { return mailbox.lost && !mailbox.reconnect; };
  const bool ready = mailbox.arrived.wait_until(
      lock, deadline, [&] { return mailbox.closed || given_up() || mailbox.frames_arrived > mailbox.frame_taken; });
  if (mailbox.closed) return WaitResult::Closed;
  if (!ready) return WaitResult::TimedOut;
  // Frames that came before the loss are still handed out, the newest first.
  if (mailbox.frames_arrived == mailbox.frame_taken) return WaitResult::Lost;
  // The caller's buffer goes back into the slot for the next arrival to fill.
  std::swap(frame.jpeg, mailbox.frame);
  frame.number = mailbox.frames_arrived;
  mailbox.frame_taken = mailbox.frames_arrived;
  return WaitResult::Ready;
}

bool jpeg_size(const std::vector<std::uint8_t> &jpeg, int &width, int &height) {
  int subsampling = 0, colourspace = 0;
  return tjDecompressHeader3(thread_decoder(), jpeg.data(), static_cast<unsigned long>(jpeg.size()), &width, &height,
                             &subsampling, &colourspace) == 0;
}

bool decode_jpeg(const std::vector<std::uint8_t> &jpeg, int width, int height, PixelOrder order, std::uint8_t *out,
                 std::string &error) {
  tjhandle decoder = thread_decoder();
  if (decoder == nullptr) {
    error = "the JPEG decoder could not be set up";
    return false;
  }
  const int pixel_format = order == PixelOrder::Bgr ? TJPF_BGR : TJPF_RGB;
  // TJFLAG_STOPONWARNING: a damaged frame fails at once instead of being finished in grey.
  if (tjDecompress2(decoder, jpeg.data(), static_cast<unsigned long>(jpeg.size()), out, width, 0, height, pixel_format,
                    TJFLAG_STOPONWARNING) != 0) {
    error = tjGetErrorStr2(decoder);
    return false;
  }
  return true;
}

std::optional<StatusEvent> take_event(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mailbox.mutex);
  mailbox.arrived.wait_until(lock, deadline, [] { return mailbox.closed || !mailbox.events.empty(); });
  if (mailbox.events.empty()) return std::nullopt;
  StatusEvent event = std::move(mailbox.events.front());
  mailbox.events.pop_front();
  return event;
}

void return_event(StatusEvent event) {
  {
    std::lock_guard<std::mutex> lock(mailbox.mutex);
    mailbox.events.push_front(std::move(event));
  }
  mailbox.arrived.notify_all();
}

std::uint64_t events_dropped() {
  std::lock_guard<std::mutex> lock(mailbox.mutex);
  return mailbox.events_dropped;
}

}  // namespace tarqen_py
