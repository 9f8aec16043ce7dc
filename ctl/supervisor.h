// The bound on a whole command. libuvc's control requests have no timeout of their own, so a
// camera that stops answering holds the thread that asked for good. The command therefore runs on
// a thread of its own, and the program's first thread, the only one that takes the quit signals,
// waits for it: past the command's bound, or a moment after a quit signal, with the camera still
// in use, it stops the stream, waits a little for the library to close the camera and ends the
// process.
#pragma once

#include <functional>

#include "connection.h"
#include "tarqen_cam.h"

namespace tarqen_ctl {

// Moves the bound of the running command (it starts at the deadline the command was started with):
// watch, once connected, runs as long as it was asked to.
void set_command_bound(Clock::time_point bound);

// Runs `command` as described above and returns its exit status; does not return when the command
// had to be abandoned. `timeout_seconds` names the bound in the message.
int run_bounded(const QuorvaApi &api, Clock::time_point deadline, double timeout_seconds,
                const std::function<int()> &command);

}  // namespace tarqen_ctl
