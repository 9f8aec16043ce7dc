#include "camera.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "controls.h"
#include "mjpeg.h"

namespace tarqen_stream {
namespace {

// What the library's threads hand to the HTTP loop. Never destroyed: a late callback of the
// library's worker may still run while the process exits.
struct Inbox {
  std::mutex mutex;  // guards everything below
  std::shared_ptr<const Picture> newest;
  bool new_picture = false;
  std::vector<StatusEvent> events;
  bool connected = false;
  std::optional<bool> connection_changed;
};
Inbox &inbox = *new Inbox;

std::atomic<Waker> waker{nullptr};
std::atomic<bool> verbose_progress{false};
std::atomic<std::uint64_t> sequence{0};
std::atomic<std::uint64_t> broken{0};
std::atomic<bool> streaming{false};

void wake() {
  if (const Waker w = waker.load()) w();
}

void set_connected(bool connected) {
  {
    std::lock_guard<std::mutex> lock(inbox.mutex);
    if (inbox.connected == connected) return;
    inbox.connected = connected;
    inbox.connection_changed = connected;
    // A picture from before the camera left is no picture of now.
    if (!connected) inbox.newest.reset();
  }
  wake();
}

void on_progress(const char *line) {
  if (std::strcmp(line, "Streaming...") == 0) {
    streaming.store(true);
    set_connected(true);
  }
  if (std::strcmp(line, "Done streaming.") == 0) streaming.store(false);
  if (verbose_progress.load()) std::fprintf(stderr, "%s\n", line);
}

// Runs on the thread that ran the status query. Nothing may unwind into the library.
void on_status(const char *name, int16_t value) {
  try {
    {
      std::lock_guard<std::mutex> lock(inbox.mutex);
      inbox.events.push_back({tarqen_ctl::event_name(name), value});
    }
    wake();
  } catch (...) {
    // Out of memory: the event is lost, the connection goes on.
  }
}

// Runs on libuvc's frame thread for every frame: the one copy a picture costs is made here, away
// from the HTTP loop.
void on_frame(uvc_frame_t *frame, void *) {
  try {
    if (frame == nullptr || frame->frame_format != UVC_FRAME_FORMAT_MJPEG) return;
    const auto *data = static_cast<const std::uint8_t *>(frame->data);
    const std::optional<tarqen_mjpeg::JpegLayout> layout = tarqen_mjpeg::inspect_jpeg(data, frame->data_bytes);
    if (!layout) {
      broken.fetch_add(1);
      return;
    }
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    auto picture = std::make_shared<Picture>();
    picture->captured_us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
    picture->jpeg = tarqen_mjpeg::complete_jpeg(data, *layout);
    picture->sequence = sequence.fetch_add(1) + 1;
    {
      std::lock_guard<std::mutex> lock(inbox.mutex);
      if (!inbox.connected) return;
      inbox.newest = std::move(picture);
      inbox.new_picture = true;
    }
    wake();
  } catch (...) {
    // Out of memory: the next frame is tried.
  }
}

// Runs on the worker thread. The first connection announces itself by its progress line; a
// camera that returns comes with QUORVA_CAMERA_BACK after its stream runs again.
void on_connection(QuorvaConnectionEvent event) { set_connected(event == QUORVA_CAMERA_BACK); }

// The worker ends within a second of a stop (its poll sleeps one second); this bounds a worker
// stuck in a camera that stopped answering.
constexpr std::uint32_t kReleaseTimeoutMs = 10000;

}  // namespace

void start_camera(const QuorvaApi &api, const StreamMode &mode, Waker w, bool verbose) {
  waker.store(w);
  verbose_progress.store(verbose);
  quorva_setProgressCallback(on_progress);
  api.setStreamFormat(UVC_FRAME_FORMAT_MJPEG, mode.width, mode.height, mode.fps);
  api.setStatusCallback(on_status);
  // The library waits for a camera that is absent or gone and connects again when it comes.
  quorva_setConnectionCallback(on_connection);
  quorva_setReconnect(true);
  api.startStreamming(on_frame);
}

bool stop_camera(const QuorvaApi &api) {
  api.stopStreamming();
  const bool ended = quorva_waitStreammingEnded(kReleaseTimeoutMs);
  if (!ended) {
    std::fprintf(stderr, "tarqen_cam_stream: the camera connection did not end within %u s\n",
                 kReleaseTimeoutMs / 1000);
  }
  api.setStatusCallback(nullptr);
  quorva_setConnectionCallback(nullptr);
  waker.store(nullptr);
  return ended;
}

Mail take_mail() {
  Mail mail;
  std::lock_guard<std::mutex> lock(inbox.mutex);
  if (inbox.new_picture) mail.picture = inbox.newest;
  inbox.new_picture = false;
  mail.events = std::exchange(inbox.events, {});
  mail.connected = std::exchange(inbox.connection_changed, std::nullopt);
  return mail;
}

std::shared_ptr<const Picture> newest_picture() {
  std::lock_guard<std::mutex> lock(inbox.mutex);
  return inbox.newest;
}

bool camera_connected() {
  std::lock_guard<std::mutex> lock(inbox.mutex);
  return inbox.connected;
}

std::uint64_t broken_frames() { return broken.load(); }

bool camera_streaming() { return streaming.load(); }

}  // namespace tarqen_stream
