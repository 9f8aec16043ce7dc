// The camera connection of one tarqen_cam_ctl command, and the one place its thread waits.
//
// The camera session (camera_session.h) keeps what the library's threads bring; each arrival and
// each quit signal posts one semaphore, which wakes the command's thread, which takes them from
// the session. The camera is given back on every way out: Connection's destructor stops the stream
// and waits for the library's worker to close the camera.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "camera_session.h"
#include "mjpeg.h"
#include "tarqen_cam.h"

namespace tarqen_ctl {

using tarqen_session::Clock;
using tarqen_session::deadline_after;
using tarqen_session::Event;
using tarqen_session::StreamMode;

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
  // a `mode` does it stream (an MJPEG stream of that mode), for take_frame(). Without one the
  // connection opens the camera
  // and polls its status, and leaves the streaming interface to its kernel driver: a control, a
  // status event or the firmware needs no stream, and a stream costs its negotiation, an
  // interface taken from the kernel and the library's lines about it on standard error.
  OpenResult open(Clock::time_point deadline, const std::optional<StreamMode> &mode);

  // Stops the stream and waits for the camera to be closed. Idempotent; the destructor calls it.
  void release();

  // From now on a camera that leaves is waited for and streams again when back (watch); each loss
  // and return is an event among the status events.
  void follow_camera();

  // Waits until an event or frame is waiting, an interrupt arrived, or `deadline` passed; false
  // when the deadline passed first, and at once when the camera left a command that does not
  // follow it.
  bool wait(Clock::time_point deadline);

  // The status events and, once the command follows the camera, its losses and returns, in the
  // order they came.
  std::vector<Event> take_events();
  // The first whole MJPEG frame of the mode's size that came to open() with a mode;
  // frames that are broken or of another size are passed over.
  std::optional<Frame> take_frame();

 private:
  tarqen_session::Session session_;
  const bool verbose_;
  int width_ = 0;
  int height_ = 0;
  tarqen_session::Frame raw_;
};

}  // namespace tarqen_ctl
