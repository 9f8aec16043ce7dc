// The element's side of the library: the library drives one camera per process, so all of this is
// process-wide. One element at a time holds it (claim); that element starts and stops the
// library's connection, takes the newest whole picture from a one-frame slot and hears the status
// events and the camera's loss and return through a Listener.
//
// Threads: frames arrive on libuvc's frame thread, status events on the library's worker (or on the
// thread that runs a status query), the loss and return on the worker; each is handed over under
// the link's lock. No lock of this file is held while a Listener runs or the library is called.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "tarqen_cam.h"

namespace tarqen_gst {

// One size the camera offers as MJPEG, with its frame rates (frames per second), fastest first.
struct Offer {
  int width;
  int height;
  std::vector<int> rates;
};

struct Mode {
  int width;
  int height;
  int fps;
};

// Hears the camera on the library's threads. Each call runs with a reference of the element held,
// so it may post on the element's bus; it must not stop the connection.
class Listener {
 public:
  virtual ~Listener() = default;
  // `name` in tarqen_cam_ctl's words ("exposure", "focus-status", "focus-mode", "white-balance").
  virtual void status_event(const char *name, int value) = 0;
  // false: the camera left the bus; true: it is back and streams again.
  virtual void camera_event(bool back) = 0;
};

// Makes `owner` the one element of this process that uses the library; false when another holds it.
bool claim(GstElement *owner);
void unclaim(GstElement *owner);

// The MJPEG sizes and rates of the chosen camera (opens and closes it once); nothing when it could
// not be read, with the library's reason in `why`. Only while no connection runs.
std::optional<std::vector<Offer>> read_offers(uvc_error_t &why);

// Starts the library's connection streaming `mode`; returns at once. `owner` is referenced for the
// life of the connection; `listener` must outlive stop().
void start(GstElement *owner, Listener *listener, const Mode &mode, bool reconnect);
// Stops it and waits for the library to give the camera back; false when it had not within a few
// seconds (the library's exit handler still releases it at exit).
bool stop();
// Whether a camera that leaves is waited for (any time; the library reads it at the next loss).
void set_reconnect(bool on);

// A whole picture, with its Huffman tables.
struct Frame {
  GstBuffer *buffer = nullptr;
  // When it arrived, on the monotonic clock (g_get_monotonic_time, in nanoseconds).
  std::int64_t arrival_ns = 0;
  // Counts every whole picture of this connection, from 1: a gap is pictures not taken in time.
  std::uint64_t number = 0;
  // The first picture since the camera came back.
  bool after_return = false;
};

enum class Wait {
  Frame,
  Flushing,  // set_flushing(true): the pipeline is being stopped or flushed
  Lost,      // the camera left the bus and, reconnect off, the library gave the connection up
  Failed,    // the connection ended without streaming (no camera, in use, no permission, ...)
};

// Waits for a picture newer than the last taken; the caller owns frame.buffer on Frame. Pictures
// that arrived before a loss are still handed out first.
Wait next_frame(Frame &frame);
// While on, next_frame returns Flushing at once (GstBaseSrc's unlock and unlock_stop).
void set_flushing(bool on);

// Whole pictures that were replaced in the slot before anyone took them, and frames that were no
// whole picture of the asked size, since the connection started.
std::uint64_t frames_dropped();
std::uint64_t frames_broken();

// The library's reason for the last failed connection attempt (quorva_lastConnectionError).
uvc_error_t last_error();
// Open and streaming now: the controls reach the camera.
bool camera_ready();

}  // namespace tarqen_gst
