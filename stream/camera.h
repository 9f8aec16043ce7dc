// The camera as tarqen_cam_stream serves it. The library calls in on its own threads (frames on
// libuvc's frame thread, status events on the worker or on the thread that ran a status query,
// connection changes on the worker); each arrival is kept here and announced through the waker,
// which the HTTP loop turns into work on its own thread. Nothing here waits for the loop, so a slow
// client can never hold the camera back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarqen_cam.h"

namespace tarqen_stream {

// One whole picture as it goes out: the camera's JPEG as it came, with the standard Huffman tables
// inserted when it had none. Shared, never copied, by every client it is being sent to.
struct Picture {
  std::vector<std::uint8_t> jpeg;
  // 1 for the first picture of the process, then one more for each.
  std::uint64_t sequence = 0;
  // When libuvc handed the frame over, in microseconds since the epoch: libuvc 0.0.6 leaves the
  // frame's own capture time unset, and the frame is complete at that moment.
  std::int64_t captured_us = 0;
};

struct StreamMode {
  int width = 1024;
  int height = 768;
  int fps = 30;
};

// A status event under tarqen_cam_ctl's name for it ("exposure", "focus-status", ...).
struct StatusEvent {
  std::string name;
  int value = 0;
};

// What arrived since the last take().
struct Mail {
  std::shared_ptr<const Picture> picture;  // the newest, if a new one came
  std::vector<StatusEvent> events;
  // Set when the camera left or came back since the last take(): whether it is there now.
  std::optional<bool> connected;
};

// Called on whichever thread brought something new; must not block.
using Waker = void (*)();

// Starts the connection with reconnecting on: the camera may be absent at start, leave and return;
// the stream comes back on its own each time. `verbose` routes the library's progress lines to
// standard error, otherwise they are dropped.
void start_camera(const QuorvaApi &api, const StreamMode &mode, Waker waker, bool verbose);

// Gives the camera back: stops the stream and waits for the library to close it. False when that
// did not happen within its bound (the line saying so is on standard error).
bool stop_camera(const QuorvaApi &api);

Mail take_mail();

// The newest picture while the camera is connected, nothing otherwise.
std::shared_ptr<const Picture> newest_picture();
bool camera_connected();
// Whether the camera's stream runs now (between the library's "Streaming..." and "Done
// streaming." lines).
bool camera_streaming();
// Frames that were not whole JPEG pictures, passed over.
std::uint64_t broken_frames();

}  // namespace tarqen_stream
