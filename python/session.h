// The camera connection behind the Python module, without Python: the library's connection, the
// newest MJPEG frame, the status events and the decode into a caller's buffer. The library's state
// is process-wide, so everything here is too; the module lets one Camera object at a time use it.
//
// Threads: frames arrive on libuvc's frame thread and status events on the library's worker (or on
// the thread that runs a status query); each is put in a slot or a queue under a lock of this file
// and wakes whoever waits. No lock of this file is held while the library runs a callback of ours
// that could need it, and none while a caller's own code runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace tarqen_py {

using Clock = std::chrono::steady_clock;

// How far opening got.
enum class OpenResult {
  Streaming,
  NoCamera,       // no camera with the library's USB IDs on the bus
  OpenRefused,    // found, but it could not be opened (permissions, another program)
  StreamRefused,  // opened, but it refused the stream settings
  TimedOut,       // still not streaming at the deadline
};

struct StreamMode {
  int width;
  int height;
  int fps;
};

// Starts the library's connection with an MJPEG stream of `mode`; returns at once. With `verbose`
// the library's progress lines go to standard error, otherwise nowhere. With `reconnect` the
// library waits for a camera that is absent or leaves, and connects again when it is back.
void start_connection(const StreamMode &mode, bool verbose, bool reconnect);

// Whether the connection started last found a camera on the bus at some point.
bool camera_found();

// Waits for the connection started last to stream, at most until `until`: nothing when it is still
// on its way then. Waiting in short slices lets the caller look at its own signals in between.
std::optional<OpenResult> wait_streaming(Clock::time_point until);

// Stops the connection and waits for the library to close the camera; false when it had not
// closed it within `timeout`. Wakes every waiter below, which then sees the connection closed.
bool close_connection(std::chrono::milliseconds timeout);

// True while the library's worker runs (the connection is open, or a stop is under way).
bool connection_running();

// ---- Frames ----

// A frame as the camera sent it and its place in the stream: `number` counts every frame that
// arrived since the connection opened, from 1.
struct RawFrame {
  std::vector<std::uint8_t> jpeg;
  std::uint64_t number = 0;
};

// Lost: the camera left the bus and the library, not reconnecting, gave the connection up.
enum class WaitResult { Ready, TimedOut, Closed, Lost };

// Waits until a frame newer than any taken before has arrived, at most until `deadline`, and takes
// it into `frame` (its buffer is reused for the next arrival, so a steady stream allocates
// nothing). Only the newest frame is kept: frames that arrive while nobody takes them replace each
// other, so the number of the frame taken tells how many were skipped.
WaitResult take_frame(RawFrame &frame, Clock::time_point deadline);

// Pixel order of a decoded frame.
enum class PixelOrder { Bgr, Rgb };

// Reads the size from the JPEG's header; false when it is no JPEG the decoder can read.
bool jpeg_size(const std::vector<std::uint8_t> &jpeg, int &width, int &height);

// Decodes a whole JPEG of width x height into `out` (width * height * 3 bytes, rows packed); false
// with the decoder's message in `error` when the picture is damaged (any warning counts: a frame
// with a grey or garbled part is no picture of the scene).
bool decode_jpeg(const std::vector<std::uint8_t> &jpeg, int width, int height, PixelOrder order, std::uint8_t *out,
                 std::string &error);

// ---- Status events ----

struct StatusEvent {
  // "exposure", "focus_status", "focus_mode", "white_balance"; and "camera_lost" (value 0) and
  // "camera_back" (value 1) when the camera leaves the bus and when it streams again.
  std::string name;
  int value;
};

// Events wait in one queue of at most kEventQueueLimit; when it is full the oldest is dropped and
// counted, so a program that never reads them holds a bounded amount.
constexpr std::size_t kEventQueueLimit = 1024;

// Waits for the next event, at most until `deadline`; nothing then, or at once when the queue is
// empty and the connection closed.
std::optional<StatusEvent> take_event(Clock::time_point deadline);
// Puts an event taken by take_event back at the head of the queue.
void return_event(StatusEvent event);
// Events dropped from the full queue since the connection opened.
std::uint64_t events_dropped();

}  // namespace tarqen_py
