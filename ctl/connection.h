// The camera connection of one tarqen_cam_ctl command, and the one place its thread waits.
//
// Status events arrive on the library's worker thread (or on the command's own thread, during a
// status query it runs), frames on libuvc's frame thread, quit signals in a signal handler;
// each is put in an inbox and wakes the command's thread, which takes them from there. The camera
// is given back on every way out: Connection's destructor stops the stream and waits for the
// library's worker to close the camera.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "mjpeg.h"
#include "tarqen_cam.h"

namespace tarqen_ctl {

using Clock = std::chrono::steady_clock;

// Now plus `seconds`; a span the clock cannot count (hundreds of years) is no deadline at all.
Clock::time_point deadline_after(double seconds);

// SIGINT, SIGTERM and SIGHUP ask the command to finish (interrupted()); a second one ends the
// process the default way. A signal ignored when the program started (a background job, nohup)
// stays ignored. SIGPIPE is ignored: a reader that went away shows as a failed write instead of
// killing the process with the camera claimed. Called once, before any thread is started.
void install_signal_handlers();
// The command is asked to finish: a signal arrived, or its output cannot be written any more.
bool interrupted();
// What ended it: the signal's number, or 0 when none did.
int interrupting_signal();
// The exit status to end with once interrupted: 128 plus the signal's number, as a shell reports a
// signal (141, SIGPIPE's, when standard output's reader went away).
int interrupted_status();
// Asks the command to finish as a signal would, with `status` (once; the first reason stays).
void request_stop(int status);

// What the camera is to the command now, for the thread that bounds it (supervisor.h).
enum class CameraUse {
  None,       // not opened, or given back
  Busy,       // opened, or a request is on its way
  Releasing,  // being given back, which is bounded by itself
};
CameraUse camera_use();
// The library's worker reported a stream started and not stopped yet.
bool stream_running();
// Marks the camera busy for the life of the guard, for requests outside a Connection.
class CameraBusy {
 public:
  CameraBusy();
  ~CameraBusy();
  CameraBusy(const CameraBusy &) = delete;
  CameraBusy &operator=(const CameraBusy &) = delete;
};

// Whether the camera left the bus during a command that does not follow it (every command but
// watch): its answer is then incomplete, and the command ends with status 1 and one line naming the
// cause. status_after gives the exit status for a command's own, printing that line.
bool camera_left_mid_command();
int status_after(int status);

// A status event under the name tarqen_cam_ctl shows it by ("exposure", "focus-status",
// "focus-mode", "white-balance").
struct StatusEvent {
  std::string name;
  int value;
};

struct StreamMode {
  int width;
  int height;
  int fps;
};

// A whole MJPEG picture as the camera sent it, cut at its end-of-image marker.
struct Frame {
  std::vector<std::uint8_t> bytes;
  tarqen_mjpeg::JpegLayout layout;
};

// How far a connection got.
enum class OpenResult {
  Connected,      // opened, and streaming when frames were asked for
  NoCamera,       // no camera with the library's USB IDs on the bus
  OpenRefused,    // found, but it could not be opened (permissions, another program)
  StreamRefused,  // opened, but it refused the stream settings
  TimedOut,       // still not connected at the deadline
  Interrupted,    // a quit signal, or the output lost, while waiting
};

class Connection {
 public:
  // Routes the library's progress lines to standard error when `verbose`, and otherwise nowhere.
  Connection(const QuorvaApi &api, bool verbose);
  ~Connection();
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  // Opens the camera and waits until the connection is ready, at most until `deadline`. Only with
  // `want_frame` does it stream (an MJPEG stream of `mode`, or the library's own settings), and the
  // first whole MJPEG frame of the mode's size is kept. Without it the connection opens the camera
  // and polls its status, and leaves the streaming interface to its kernel driver: a control, a
  // status event or the firmware needs no stream, and a stream costs its negotiation, an
  // interface taken from the kernel and the library's lines about it on standard error.
  OpenResult open(Clock::time_point deadline, const std::optional<StreamMode> &mode, bool want_frame);

  // Stops the stream and waits for the camera to be closed. Idempotent; the destructor calls it.
  void release();

  // From now on a camera that leaves is waited for and streams again when back (watch); each loss
  // and return is mail for wait(), taken with take_camera_events().
  void follow_camera();
  std::vector<QuorvaConnectionEvent> take_camera_events();

  // Waits until an event or frame is waiting, an interrupt arrived, or `deadline` passed; false
  // when the deadline passed first, and at once when the camera left a command that does not
  // follow it.
  bool wait(Clock::time_point deadline);

  std::vector<StatusEvent> take_events();
  // The frame kept by open(..., want_frame = true), once it has arrived.
  std::optional<Frame> take_frame();

 private:
  const QuorvaApi &api_;
  bool started_ = false;
};

}  // namespace tarqen_ctl
