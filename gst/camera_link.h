// The element's side of the camera: the shared session over the library (camera_session.h), which
// drives one camera per process, so all of this is process-wide. One element at a time holds it
// (claim); that element opens and closes the session, takes the newest whole picture as a buffer
// and hears the status events and the camera's loss and return through a Listener, on a thread of
// this file that takes them from the session's queue.
#pragma once

#include <gst/gst.h>

#include <cstdint>
#include <optional>
#include <string>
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

// Hears the camera. Each call runs on this file's event thread with a reference of the element
// held, so it may post on the element's bus; it must not stop the connection.
class Listener {
 public:
  virtual ~Listener() = default;
  // `name` in tarqen_cam_ctl's words ("exposure", "focus-status", "focus-mode", "white-balance").
  virtual void status_event(const char *name, int value) = 0;
  // false: the camera left the bus; true: it is back and streams again.
  virtual void camera_event(bool back) = 0;
};

// Makes `owner` the one element of this process that uses the camera; false when another holds it.
bool claim(GstElement *owner);
void unclaim(GstElement *owner);

// Why the camera could not be had.
struct Failure {
  enum class Kind { NoCamera, BadChoice, InUse, NoPermission, StreamRefused, Other };
  Kind kind;
  // libuvc's words for it.
  std::string library_words;
};

// Picks the camera (a device choice as --device takes it; empty: the default); false when the text
// is none.
bool choose_device(const std::string &choice);

// The MJPEG sizes and rates of the chosen camera (opens and closes it once), or why it could not be
// read. Only while no connection runs.
std::optional<std::vector<Offer>> read_offers(Failure &why);

// Opens the session streaming `mode`; returns at once. `owner` is referenced until stop();
// `listener` must outlive it.
void start(GstElement *owner, Listener *listener, const Mode &mode, bool reconnect);
// Closes it and waits for the library to give the camera back; false when it had not within a few
// seconds (the library's exit handler still releases it at exit).
bool stop();
// From now on a camera that leaves is waited for (a connection running now included).
void follow_camera();

// A whole picture, with its Huffman tables.
struct Frame {
  GstBuffer *buffer = nullptr;
  // When it arrived, on the monotonic clock (g_get_monotonic_time, in nanoseconds).
  std::int64_t arrival_ns = 0;
  // Counts every frame of this connection, from 1: a gap is pictures not taken in time.
  std::uint64_t number = 0;
  // The first picture since the camera came back.
  bool after_return = false;
};

enum class Wait {
  Frame,
  Flushing,  // set_flushing(true): the pipeline is being stopped or flushed
  Lost,      // the camera left the bus and, reconnect off, the library gave the connection up
  Failed,    // the connection ended without streaming: failure() says why
};

// Waits for a picture newer than the last taken; the caller owns frame.buffer on Frame. Pictures
// that arrived before a loss are still handed out first.
Wait next_frame(Frame &frame);
// While on, next_frame returns Flushing (GstBaseSrc's unlock and unlock_stop).
void set_flushing(bool on);
// Why the last connection failed.
Failure failure();

// Pictures the pipeline did not take before the next one arrived, and frames that were no whole
// picture of the asked size, since the connection started.
std::uint64_t frames_dropped();
std::uint64_t frames_broken();

// Open and streaming now: the controls reach the camera.
bool camera_ready();

}  // namespace tarqen_gst
