// One connection to the camera as the programs use it (tarqen_cam_ctl, tarqen_cam_stream, the
// Python module): opened with a stream mode or for its controls alone, the newest frame handed
// over, the status events and the camera's loss and return in one queue, the cause of a refusal.
//
// Lifetime. The library drives one camera per process and keeps its state process-wide, so does
// this: at most one Session is open at a time in a process, and what it holds outlives every
// Session object, because a late callback of the library's worker may still run while the process
// exits. A Session is closed by close() or by its destructor; after close() it may be opened again.
//
// Threads. The library calls in on its own threads: frames on libuvc's frame thread, status events
// on its worker (or on the thread that runs a status query, inside that query), the camera's loss
// and return and its progress lines on the worker. Each arrival is put in this file's slot or
// queue under one lock, which is never held while calling into the library or a caller's code;
// then the waiters are woken and the Waker, when there is one, is called. open(), close() and the
// setters are for one thread at a time, the one that owns the session; the take_ and wait_ calls
// may be made from any thread.
//
// Blocking. open() returns at once; wait_connected() waits until the stream runs or the library
// gave up; take_frame() and take_event() wait for an arrival, each up to the deadline it is given
// (Clock::now() for a look without waiting); close() waits for the library to close the camera, up
// to its timeout. Nothing else blocks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "deadline.h"
#include "tarqen_cam.h"

namespace tarqen_session {

struct StreamMode {
  int width = 1024;
  int height = 768;
  int fps = 30;
};

// How far opening got.
enum class OpenResult {
  Connected,      // the camera is open, and streaming when a mode was asked for
  NoCamera,       // no camera with the library's USB IDs on the bus (or none the choice names)
  OpenRefused,    // found, but it could not be opened: refusal() says why
  StreamRefused,  // opened, but it refused the stream settings
};

// Why a camera that was found could not be opened, from the library's last connection error.
enum class Refusal {
  InUse,         // another program holds it
  NoPermission,  // the device node may not be opened (the udev rule)
  Other,         // libuvc's own words: refusal_text()
};
Refusal refusal();
// libuvc's words for the last connection error ("Busy", "Access denied", ...).
std::string refusal_text();

// Picks the camera the next connection and format query use: serial:S, port:B-P.P, id:VVVV:PPPP,
// comma-separated; nothing goes back to the default (TARQEN_CAM_DEVICE, else the first camera).
// False when the text is no device choice; the choice in force is then unchanged.
bool choose_device(const std::optional<std::string> &choice);

// Called on whichever thread brought something new (a frame, an event, the camera's coming or
// going) after it was queued. Must not block and must not call into the session; a program with
// an event loop wakes the loop with it, one with a thread of its own posts a semaphore.
using Waker = void (*)();

struct Options {
  // An MJPEG stream of this mode; nothing opens the camera for its controls and status alone,
  // leaving the streaming interface to its kernel driver (no negotiation, no frames).
  std::optional<StreamMode> mode;
  // The library waits for a camera that is absent or leaves and connects again when it is back.
  bool reconnect = false;
  // The library's progress lines, among them each negotiation's stream control block, go to
  // standard error; otherwise nowhere.
  bool verbose = false;
  Waker waker = nullptr;
};

// A frame as the camera sent it: `number` counts every frame that arrived since the session
// opened, from 1, so the number of the frame taken tells how many were passed over.
struct Frame {
  std::vector<std::uint8_t> bytes;
  std::uint64_t number = 0;
  // When libuvc handed it over, on the wall clock (libuvc 0.0.6 leaves the frame's own capture
  // time unset; the frame is complete at that moment) and on the steady clock.
  std::chrono::system_clock::time_point arrived;
  Clock::time_point arrived_steady;
};

// Lost: the camera left the bus and the library, not reconnecting, gave the connection up.
enum class WaitResult { Ready, TimedOut, Closed, Lost };

struct Event {
  enum class Kind {
    Status,      // a status event: `name` as the control table names it ("exposure", "focus-status", ...)
    CameraLost,  // the camera left the bus (value QUORVA_CAMERA_LOST)
    CameraBack,  // it came back and streams again (value QUORVA_CAMERA_BACK)
  };
  Kind kind;
  std::string name;  // empty for the camera's loss and return
  int value;
};

// Events wait in one queue of at most this many; when it is full the oldest is dropped and
// counted, so a program that never reads them holds a bounded amount.
constexpr std::size_t kEventQueueLimit = 1024;

class Session {
 public:
  explicit Session(const QuorvaApi &api) : api_(api) {}
  // Closes the session when it is open (see close()).
  ~Session();
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;

  // Starts the library's connection and returns at once; wait_connected() tells how it went. The
  // frame slot and the event queue start empty.
  void open(const Options &options);

  // Waits until the connection is ready or the library gave up, at most until `until`: nothing
  // when it is still on its way then. Waiting in short slices lets the caller look at its own
  // signals in between.
  std::optional<OpenResult> wait_connected(Clock::time_point until);

  // From now on the library waits for a camera that leaves and connects again when it is back.
  void follow_camera();

  // Stops the connection and waits for the library to close the camera, at most `timeout`; false
  // when it had not closed it by then. Wakes every waiter, which then sees the session closed.
  // Idempotent.
  bool close(std::chrono::milliseconds timeout);

  bool is_open() const { return open_; }

  // Waits until a frame newer than any taken before has arrived, at most until `deadline`, and
  // takes it into `frame`: its buffer goes back into the slot for the next arrival to fill, so a
  // steady stream allocates nothing. Only the newest frame is kept. Frames that came before a loss
  // are still handed out while the camera is away, never once it is back.
  WaitResult take_frame(Frame &frame, Clock::time_point deadline);

  // Waits for the next event, at most until `deadline`; nothing then, or at once when the queue
  // is empty and the session closed.
  std::optional<Event> take_event(Clock::time_point deadline);
  // Every event waiting, without waiting.
  std::vector<Event> take_events();
  // Puts an event taken by take_event back at the head of the queue.
  void return_event(Event event);
  // Events dropped from the full queue since the session opened.
  std::uint64_t events_dropped() const;

  // A frame or an event is waiting.
  bool has_mail() const;
  // Whether the camera streams now: from the stream's start until the camera leaves, and again once
  // it is back. Always false for a session without a mode, which wait_connected() tells about.
  bool connected() const;
  // Set when the stream started, or the camera left or came back, since the last call: whether it
  // streams now.
  std::optional<bool> take_connection_change();
  // The camera left the bus since the session last opened (it may be back).
  static bool camera_left();
  // The connection found a camera on the bus at some point.
  bool camera_found() const;
  // The library's worker runs (the session is open, or a close is under way).
  static bool running();
  // The library's worker reported a stream started and not stopped yet.
  static bool stream_running();

 private:
  const QuorvaApi &api_;
  bool open_ = false;
};

}  // namespace tarqen_session
