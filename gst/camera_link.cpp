#include "camera_link.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "annotated_mutex.h"
#include "camera_session.h"
#include "debug.h"
#include "formats.h"
#include "mjpeg.h"
#include "properties.h"

namespace tarqen_gst {
namespace {

using tarqen_cam::ConditionVariable;
using tarqen_cam::Mutex;
using tarqen_cam::MutexLock;
using tarqen_session::Clock;

// How long next_frame waits for the session at a time, between looks at the flushing flag.
constexpr auto kSlice = std::chrono::milliseconds(50);

// What the element's threads share. Never destroyed, as the session it stands on.
struct Link {
  // Guards everything below; never held while the session, the library or a Listener is called.
  Mutex mutex;
  GstElement *claimed TARQEN_GUARDED_BY(mutex) = nullptr;
  // Referenced from start() to stop().
  GstElement *owner TARQEN_GUARDED_BY(mutex) = nullptr;
  Listener *listener TARQEN_GUARDED_BY(mutex) = nullptr;
  Mode mode TARQEN_GUARDED_BY(mutex) = {0, 0, 0};
  bool flushing TARQEN_GUARDED_BY(mutex) = false;
  std::uint64_t dropped TARQEN_GUARDED_BY(mutex) = 0;
  std::uint64_t broken TARQEN_GUARDED_BY(mutex) = 0;
  Failure failure TARQEN_GUARDED_BY(mutex) = {Failure::Kind::Other, ""};
  // The event thread has posted the camera's loss (and not its return since).
  bool loss_posted TARQEN_GUARDED_BY(mutex) = false;
  // A picture of this connection was taken: libuvc hands over frames before the library's worker
  // says the stream runs, and the session counts it connected only then.
  bool pictures_came TARQEN_GUARDED_BY(mutex) = false;
  ConditionVariable loss_posted_changed;
};
Link &link = *new Link;

tarqen_session::Session &session = *new tarqen_session::Session(camera_api());

// The streaming thread's own, from start() to stop() (which runs once that thread has stopped).
struct Taking {
  tarqen_session::Frame frame;
  std::uint64_t last_number = 0;
  bool streamed = false;
  bool connected_before = false;
};
Taking &taking = *new Taking;
std::thread &events_thread = *new std::thread;

// Runs `call` on the element's listener with the element referenced, no lock held.
template <typename Call>
void deliver(Call call) {
  GstElement *owner = nullptr;
  Listener *listener = nullptr;
  {
    MutexLock lock(link.mutex);
    if (link.owner == nullptr || link.listener == nullptr) return;
    owner = GST_ELEMENT(gst_object_ref(link.owner));
    listener = link.listener;
  }
  call(*listener);
  gst_object_unref(owner);
}

// The event thread: the session's queue onto the bus, in its order, until the session is closed
// and the queue is empty.
void post_events() {
  while (const auto event = session.take_event(Clock::time_point::max())) {
    switch (event->kind) {
      case tarqen_session::Event::Kind::Status:
        deliver([&](Listener &listener) { listener.status_event(event->name.c_str(), event->value); });
        break;
      case tarqen_session::Event::Kind::CameraLost:
        deliver([](Listener &listener) { listener.camera_event(false); });
        break;
      case tarqen_session::Event::Kind::CameraBack:
        deliver([](Listener &listener) { listener.camera_event(true); });
        break;
    }
  }
}

Failure failure_of(uvc_error_t error) {
  const std::string words = uvc_strerror(error);
  switch (error) {
    case UVC_ERROR_NO_DEVICE: return {Failure::Kind::NoCamera, words};
    case UVC_ERROR_INVALID_PARAM: return {Failure::Kind::BadChoice, words};
    default: break;
  }
  switch (tarqen_session::refusal()) {
    case tarqen_session::Refusal::InUse: return {Failure::Kind::InUse, words};
    case tarqen_session::Refusal::NoPermission: return {Failure::Kind::NoPermission, words};
    case tarqen_session::Refusal::Other: break;
  }
  return {Failure::Kind::Other, words};
}

Failure failure_of(tarqen_session::OpenResult result) {
  if (result == tarqen_session::OpenResult::StreamRefused) {
    return {Failure::Kind::StreamRefused, tarqen_session::refusal_text()};
  }
  return failure_of(quorva_lastConnectionError());
}

// The byte buffers that pictures travel in. A picture's buffer goes downstream as it came from
// the session, and the session's slot gets one back from here, whose room the next frame fills
// without an allocation: a steady stream copies each frame once (into the session's slot) and
// allocates nothing. At most a few are kept; never destroyed, as buffers downstream may outlive
// everything else at exit.
class BytesPool {
 public:
  std::vector<std::uint8_t> *take() {
    {
      MutexLock lock(mutex_);
      if (!free_.empty()) {
        std::vector<std::uint8_t> *bytes = free_.back();
        free_.pop_back();
        return bytes;
      }
    }
    return new std::vector<std::uint8_t>;
  }

  // Any thread: a buffer's last unref downstream gives its bytes back.
  void give_back(std::vector<std::uint8_t> *bytes) {
    {
      MutexLock lock(mutex_);
      if (free_.size() < kKept) {
        free_.push_back(bytes);
        return;
      }
    }
    delete bytes;
  }

 private:
  static constexpr std::size_t kKept = 4;
  Mutex mutex_;  // guards free_
  std::vector<std::vector<std::uint8_t> *> free_ TARQEN_GUARDED_BY(mutex_);
};
BytesPool &bytes_pool = *new BytesPool;

// The picture as it came, cut at its end, in a buffer that takes over the frame's bytes (`bytes`
// gets room for the next frame in exchange); one that leaves its Huffman tables out gets the
// standard ones, which every JPEG decoder and muxer then finds where it looks.
GstBuffer *picture_buffer(std::vector<std::uint8_t> &bytes, const tarqen_mjpeg::JpegLayout &layout) {
  std::vector<std::uint8_t> *kept = bytes_pool.take();
  std::size_t size = layout.length;
  if (layout.needs_standard_tables) {
    *kept = tarqen_mjpeg::complete_jpeg(bytes.data(), layout);
    size = kept->size();
  } else {
    kept->swap(bytes);
  }
  return gst_buffer_new_wrapped_full(
      GST_MEMORY_FLAG_READONLY, kept->data(), kept->size(), 0, size, kept,
      [](gpointer given) { bytes_pool.give_back(static_cast<std::vector<std::uint8_t> *>(given)); });
}

}  // namespace

bool claim(GstElement *owner) {
  MutexLock lock(link.mutex);
  if (link.claimed != nullptr && link.claimed != owner) return false;
  link.claimed = owner;
  return true;
}

void unclaim(GstElement *owner) {
  MutexLock lock(link.mutex);
  if (link.claimed == owner) link.claimed = nullptr;
}

bool choose_device(const std::string &choice) {
  return tarqen_session::choose_device(choice.empty() ? std::nullopt : std::optional<std::string>(choice));
}

std::optional<std::vector<Offer>> read_offers(Failure &why) {
  const uvc_format_desc_t *formats = quorva_getStreamFormat();
  if (formats == nullptr) {
    why = failure_of(quorva_lastConnectionError());
    return std::nullopt;
  }
  std::vector<Offer> offers;
  for (const uvc_format_desc_t *format = formats; format != nullptr; format = format->next) {
    if (tarqen_session::format_name(*format) != "MJPEG") continue;
    for (const uvc_frame_desc_t *size = format->frame_descs; size != nullptr; size = size->next) {
      std::vector<int> rates = tarqen_session::frame_rates(*size);
      rates.erase(std::remove(rates.begin(), rates.end(), 0), rates.end());
      std::sort(rates.rbegin(), rates.rend());
      rates.erase(std::unique(rates.begin(), rates.end()), rates.end());
      if (!rates.empty()) offers.push_back({size->wWidth, size->wHeight, std::move(rates)});
    }
  }
  return offers;
}

void start(GstElement *owner, Listener *listener, const Mode &mode, bool reconnect) {
  {
    MutexLock lock(link.mutex);
    link.owner = GST_ELEMENT(gst_object_ref(owner));
    link.listener = listener;
    link.mode = mode;
    link.dropped = 0;
    link.broken = 0;
    link.loss_posted = false;
    link.pictures_came = false;
  }
  taking.last_number = 0;
  taking.streamed = false;
  taking.connected_before = false;
  tarqen_session::Options options;
  options.mode = tarqen_session::StreamMode{mode.width, mode.height, mode.fps};
  options.reconnect = reconnect;
  // The library's progress lines and its stream control block on standard error with the
  // element's debug log at INFO and above (GST_DEBUG=tarqencamsrc:4); nowhere otherwise.
  options.verbose = gst_debug_category_get_threshold(GST_CAT_DEFAULT) >= GST_LEVEL_INFO;
  quorva_setDiagnostics(options.verbose ? QUORVA_DIAGNOSTICS_STDERR : QUORVA_DIAGNOSTICS_NONE);
  session.open(options);
  events_thread = std::thread(post_events);
}

bool stop() {
  const bool ended = session.close(std::chrono::seconds(5));
  // The session is closed: the event thread posts what is still queued and ends.
  if (events_thread.joinable()) events_thread.join();
  GstElement *owner = nullptr;
  {
    MutexLock lock(link.mutex);
    owner = std::exchange(link.owner, nullptr);
    link.listener = nullptr;
  }
  if (owner != nullptr) gst_object_unref(owner);
  return ended;
}

void follow_camera() { session.follow_camera(); }

Wait next_frame(Frame &frame) {
  for (;;) {
    Mode mode{};
    {
      MutexLock lock(link.mutex);
      if (link.flushing) return Wait::Flushing;
      mode = link.mode;
    }
    switch (session.take_frame(taking.frame, Clock::now() + kSlice)) {
      case tarqen_session::WaitResult::Lost: {
        // The bus says the camera left before the stream ends with its error.
        const auto deadline = Clock::now() + std::chrono::seconds(2);
        MutexLock lock(link.mutex);
        while (!link.loss_posted && link.loss_posted_changed.wait_until(lock, deadline)) {}
        return Wait::Lost;
      }
      case tarqen_session::WaitResult::Closed: {
        MutexLock lock(link.mutex);
        link.failure = {Failure::Kind::Other, "the connection was closed"};
        return Wait::Failed;
      }
      case tarqen_session::WaitResult::TimedOut: {
        if (taking.streamed) continue;
        // A connection that gives up without streaming says so only by ending.
        const auto result = session.wait_connected(Clock::now());
        if (!result) continue;
        if (*result == tarqen_session::OpenResult::Connected) {
          taking.streamed = true;
          continue;
        }
        MutexLock lock(link.mutex);
        link.failure = failure_of(*result);
        return Wait::Failed;
      }
      case tarqen_session::WaitResult::Ready: break;
    }
    taking.streamed = true;
    // The session counts every frame; a gap is pictures replaced before anyone took them.
    const std::uint64_t number = taking.frame.number;
    const std::uint64_t passed_over = number > taking.last_number + 1 ? number - taking.last_number - 1 : 0;
    taking.last_number = number;
    bool after_return = false;
    if (const auto change = session.take_connection_change(); change && *change) {
      after_return = taking.connected_before;
      taking.connected_before = true;
    }
    std::vector<std::uint8_t> &bytes = taking.frame.bytes;
    const auto layout = tarqen_mjpeg::inspect_jpeg(bytes.data(), bytes.size());
    {
      MutexLock lock(link.mutex);
      link.pictures_came = true;
      link.dropped += passed_over;
      if (!layout || layout->width != mode.width || layout->height != mode.height) {
        ++link.broken;
        continue;
      }
    }
    frame.buffer = picture_buffer(bytes, *layout);
    frame.arrival_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(taking.frame.arrived_steady.time_since_epoch()).count();
    frame.number = number;
    frame.after_return = after_return;
    return Wait::Frame;
  }
}

void set_flushing(bool on) {
  MutexLock lock(link.mutex);
  link.flushing = on;
}

Failure failure() {
  MutexLock lock(link.mutex);
  return link.failure;
}

std::uint64_t frames_dropped() {
  MutexLock lock(link.mutex);
  return link.dropped;
}

std::uint64_t frames_broken() {
  MutexLock lock(link.mutex);
  return link.broken;
}

bool camera_ready() {
  {
    MutexLock lock(link.mutex);
    if (link.owner == nullptr || link.loss_posted) return false;
    if (link.pictures_came) return true;
  }
  return session.connected();
}

}  // namespace tarqen_gst
