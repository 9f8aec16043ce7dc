// The camera as tarqen_cam_stream serves it, over the camera session (camera_session.h), which
// keeps what the library's threads bring and calls the waker on the thread that brought it; the
// HTTP loop turns the wake into work on its own thread and takes the mail from here. Nothing here
// waits for the loop, so a slow client can never hold the camera back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "camera_session.h"
#include "tarqen_cam.h"

namespace tarqen_stream {

using tarqen_session::StreamMode;

// One whole picture as it goes out: the camera's JPEG as it came, with the standard Huffman tables
// inserted when it had none. Shared, never copied, by every client it is being sent to.
struct Picture {
  std::vector<std::uint8_t> jpeg;
  // Counts the camera's frames since the server started, from 1.
  std::uint64_t sequence = 0;
  // When libuvc handed the frame over, in microseconds since the epoch: libuvc 0.0.6 leaves the
  // frame's own capture time unset, and the frame is complete at that moment.
  std::int64_t captured_us = 0;
};

// What arrived since the last take_mail().
struct Mail {
  std::shared_ptr<const Picture> picture;  // the newest, if a new whole one came
  // The status events, under tarqen_cam_ctl's names ("exposure", "focus-status", ...).
  std::vector<tarqen_session::Event> events;
  // Set when the camera came, left or came back since the last take: whether it is there now.
  std::optional<bool> connected;
};

class Camera {
 public:
  explicit Camera(const QuorvaApi &api) : session_(api) {}

  // Starts the connection with reconnecting on: the camera may be absent at start, leave and
  // return; the stream comes back on its own each time. `waker` is called on the library's threads
  // at each arrival. `verbose` routes the library's progress lines to standard error, otherwise
  // they are dropped.
  void start(const StreamMode &mode, tarqen_session::Waker waker, bool verbose);

  // Gives the camera back: stops the stream and waits for the library to close it. False when that
  // did not happen within its bound (the line saying so is on standard error).
  bool stop();

  // On the loop's thread. The picture is made here from the newest frame: its one copy.
  Mail take_mail();

  // Frames taken that were not whole JPEG pictures, passed over.
  std::uint64_t broken_frames() const { return broken_; }
  // Whether the camera's stream runs now (between the library's "Streaming..." and "Done
  // streaming." lines). Any thread.
  static bool streaming() { return tarqen_session::Session::stream_running(); }

 private:
  tarqen_session::Session session_;
  tarqen_session::Frame frame_;
  std::uint64_t broken_ = 0;
};

}  // namespace tarqen_stream
