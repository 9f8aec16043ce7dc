#include "camera_link.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "annotated_mutex.h"
#include "controls.h"
#include "debug.h"
#include "mjpeg.h"

namespace tarqen_gst {
namespace {

using tarqen_cam::ConditionVariable;
using tarqen_cam::Mutex;
using tarqen_cam::MutexLock;

// What the library's callbacks hand to the element's threads. Never destroyed: a late callback of
// the library's worker may still run while the process exits.
struct Link {
  // Guards everything below; never held while the library or a Listener is called.
  Mutex mutex;
  ConditionVariable arrived;
  GstElement *claimed TARQEN_GUARDED_BY(mutex) = nullptr;
  // Referenced from start() to stop().
  GstElement *owner TARQEN_GUARDED_BY(mutex) = nullptr;
  Listener *listener TARQEN_GUARDED_BY(mutex) = nullptr;
  Mode mode TARQEN_GUARDED_BY(mutex) = {0, 0, 0};
  bool running TARQEN_GUARDED_BY(mutex) = false;
  bool reconnect TARQEN_GUARDED_BY(mutex) = false;
  bool flushing TARQEN_GUARDED_BY(mutex) = false;
  // The camera left the bus and has not streamed again since.
  bool lost TARQEN_GUARDED_BY(mutex) = false;
  // It came back; the next picture says so.
  bool returned TARQEN_GUARDED_BY(mutex) = false;
  GstBuffer *slot TARQEN_GUARDED_BY(mutex) = nullptr;
  std::int64_t slot_arrival TARQEN_GUARDED_BY(mutex) = 0;
  std::uint64_t pictures TARQEN_GUARDED_BY(mutex) = 0;
  std::uint64_t dropped TARQEN_GUARDED_BY(mutex) = 0;
  std::uint64_t broken TARQEN_GUARDED_BY(mutex) = 0;
};
Link &link = *new Link;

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

void on_progress(const char *line) { GST_INFO("library: %s", line); }

// Runs on the thread that ran the status query. Nothing may unwind into the library.
void on_status(const char *name, int16_t value) {
  try {
    deliver([&](Listener &listener) { listener.status_event(event_name(name), value); });
  } catch (const std::exception &error) {
    GST_WARNING("status event %s lost: %s", name, error.what());
  }
}

// Runs on the library's worker, right after "Camera disconnected" or "Camera reconnected".
void on_connection(QuorvaConnectionEvent event) {
  const bool back = event == QUORVA_CAMERA_BACK;
  {
    MutexLock lock(link.mutex);
    link.lost = !back;
    link.returned = back;
  }
  link.arrived.notify_all();
  try {
    deliver([&](Listener &listener) { listener.camera_event(back); });
  } catch (const std::exception &error) {
    GST_WARNING("camera event lost: %s", error.what());
  }
}

// The picture as it came, cut at its end; one that leaves its Huffman tables out gets the standard
// ones, which every JPEG decoder and muxer then finds where it looks.
GstBuffer *picture_buffer(const std::uint8_t *data, const tarqen_mjpeg::JpegLayout &layout) {
  if (!layout.needs_standard_tables) {
    GstBuffer *buffer = gst_buffer_new_allocate(nullptr, layout.length, nullptr);
    gst_buffer_fill(buffer, 0, data, layout.length);
    return buffer;
  }
  auto *bytes = new std::vector<std::uint8_t>(tarqen_mjpeg::complete_jpeg(data, layout));
  return gst_buffer_new_wrapped_full(GST_MEMORY_FLAG_READONLY, bytes->data(), bytes->size(), 0, bytes->size(), bytes,
                                     [](gpointer kept) { delete static_cast<std::vector<std::uint8_t> *>(kept); });
}

// Runs on libuvc's frame thread for every frame; the newest whole picture replaces an older one
// nobody took, so a pipeline that falls behind costs pictures, never memory.
void on_frame(uvc_frame_t *frame, void *) {
  try {
    const std::int64_t arrival = g_get_monotonic_time() * 1000;
    if (frame == nullptr || frame->frame_format != UVC_FRAME_FORMAT_MJPEG || frame->data_bytes == 0) return;
    const auto *data = static_cast<const std::uint8_t *>(frame->data);
    const auto layout = tarqen_mjpeg::inspect_jpeg(data, frame->data_bytes);
    Mode mode{};
    {
      MutexLock lock(link.mutex);
      mode = link.mode;
      if (!layout || layout->width != mode.width || layout->height != mode.height) {
        ++link.broken;
        return;
      }
    }
    GstBuffer *buffer = picture_buffer(data, *layout);
    GstBuffer *replaced = nullptr;
    {
      MutexLock lock(link.mutex);
      replaced = std::exchange(link.slot, buffer);
      if (replaced != nullptr) ++link.dropped;
      link.slot_arrival = arrival;
      ++link.pictures;
    }
    link.arrived.notify_all();
    if (replaced != nullptr) gst_buffer_unref(replaced);
  } catch (const std::exception &error) {
    GST_WARNING("frame lost: %s", error.what());
  }
}

// The progress lines and the stream control block go to the debug log (GST_DEBUG=tarqencamsrc:4),
// not to a pipeline's standard output and error; the library's error reports stay there.
void route_library_lines() {
  quorva_setProgressCallback(on_progress);
  quorva_setDiagnostics(QUORVA_DIAGNOSTICS_PROGRESS);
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

std::optional<std::vector<Offer>> read_offers(uvc_error_t &why) {
  route_library_lines();
  const uvc_format_desc_t *formats = quorva_getStreamFormat();
  if (formats == nullptr) {
    why = quorva_lastConnectionError();
    return std::nullopt;
  }
  std::vector<Offer> offers;
  for (const uvc_format_desc_t *format = formats; format != nullptr; format = format->next) {
    if (format->bDescriptorSubtype != UVC_VS_FORMAT_MJPEG) continue;
    for (const uvc_frame_desc_t *size = format->frame_descs; size != nullptr; size = size->next) {
      Offer offer{size->wWidth, size->wHeight, {}};
      // Intervals in units of 100 ns; a camera that lists none has its default.
      auto add_rate = [&offer](std::uint32_t interval) {
        if (interval == 0) return;
        const int fps = static_cast<int>((10000000u + interval / 2) / interval);
        if (fps > 0 && std::find(offer.rates.begin(), offer.rates.end(), fps) == offer.rates.end()) {
          offer.rates.push_back(fps);
        }
      };
      if (size->intervals != nullptr) {
        for (const std::uint32_t *interval = size->intervals; *interval != 0; ++interval) add_rate(*interval);
      }
      if (offer.rates.empty()) add_rate(size->dwDefaultFrameInterval);
      std::sort(offer.rates.rbegin(), offer.rates.rend());
      if (!offer.rates.empty()) offers.push_back(std::move(offer));
    }
  }
  why = UVC_SUCCESS;
  return offers;
}

void start(GstElement *owner, Listener *listener, const Mode &mode, bool reconnect) {
  GstBuffer *stale = nullptr;
  {
    MutexLock lock(link.mutex);
    link.owner = GST_ELEMENT(gst_object_ref(owner));
    link.listener = listener;
    link.mode = mode;
    link.running = true;
    link.reconnect = reconnect;
    link.lost = false;
    link.returned = false;
    stale = std::exchange(link.slot, nullptr);
    link.pictures = 0;
    link.dropped = 0;
    link.broken = 0;
  }
  if (stale != nullptr) gst_buffer_unref(stale);
  route_library_lines();
  quorva_setStatusCallback(on_status);
  quorva_setConnectionCallback(on_connection);
  quorva_setReconnect(reconnect);
  quorva_setStreamFormat(UVC_FRAME_FORMAT_MJPEG, mode.width, mode.height, mode.fps);
  quorva_startStreamming(on_frame);
}

bool stop() {
  quorva_stopStreamming();
  const bool ended = quorva_waitStreammingEnded(5000);
  quorva_setStatusCallback(nullptr);
  quorva_setConnectionCallback(nullptr);
  quorva_setReconnect(false);
  GstElement *owner = nullptr;
  GstBuffer *stale = nullptr;
  {
    MutexLock lock(link.mutex);
    owner = std::exchange(link.owner, nullptr);
    link.listener = nullptr;
    link.running = false;
    stale = std::exchange(link.slot, nullptr);
  }
  link.arrived.notify_all();
  if (stale != nullptr) gst_buffer_unref(stale);
  if (owner != nullptr) gst_object_unref(owner);
  return ended;
}

void set_reconnect(bool on) {
  {
    MutexLock lock(link.mutex);
    link.reconnect = on;
  }
  quorva_setReconnect(on);
  link.arrived.notify_all();
}

Wait next_frame(Frame &frame) {
  MutexLock lock(link.mutex);
  for (;;) {
    if (link.flushing) return Wait::Flushing;
    if (link.slot != nullptr) {
      frame.buffer = std::exchange(link.slot, nullptr);
      frame.arrival_ns = link.slot_arrival;
      frame.number = link.pictures;
      frame.after_return = std::exchange(link.returned, false);
      return Wait::Frame;
    }
    if (link.lost && !link.reconnect) return Wait::Lost;
    if (!link.running) return Wait::Failed;
    // A worker that gives up without streaming (or without reconnecting) says so only by ending:
    // looked at between short waits.
    lock.unlock();
    const bool ended = quorva_waitStreammingEnded(0);
    lock.lock();
    if (ended && link.slot == nullptr && !link.flushing) return link.lost ? Wait::Lost : Wait::Failed;
    link.arrived.wait_until(lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  }
}

void set_flushing(bool on) {
  {
    MutexLock lock(link.mutex);
    link.flushing = on;
  }
  link.arrived.notify_all();
}

std::uint64_t frames_dropped() {
  MutexLock lock(link.mutex);
  return link.dropped;
}

std::uint64_t frames_broken() {
  MutexLock lock(link.mutex);
  return link.broken;
}

uvc_error_t last_error() { return quorva_lastConnectionError(); }

bool camera_ready() {
  {
    MutexLock lock(link.mutex);
    if (!link.running) return false;
  }
  return quorva_cameraConnected() && quorva_waitStreammingStarted(0);
}

}  // namespace tarqen_gst
