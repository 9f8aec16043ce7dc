#pragma once

#include <string>
#include <vector>

namespace tarqen_test {

// The worker's progress lines on standard output for one whole connection, in order.
extern const std::vector<std::string> kConnectionProgress;
// The same for a connection whose camera leaves the bus while it streams: the loss line comes
// before the teardown's.
extern const std::vector<std::string> kLostConnectionProgress;
// The lines of a camera that leaves, is waited for, and comes back.
inline const std::string kCameraLostLine = "Camera disconnected";
inline const std::string kCameraBackLine = "Camera reconnected";
inline const std::string kCameraWaitLine = "Waiting for the camera";
inline const std::string kCameraInUseWaitLine = "Waiting for the camera (in use by another program)";
// The stream control block's labels, in the order uvc_print_stream_ctrl prints them at every
// negotiation.
std::vector<std::string> stream_control_labels();
// What libuvc 0.0.6 writes on standard error itself at every stream start after a negotiation, past
// any route of the library's.
inline const std::string kClaimAgainLine = "attempt to claim already-claimed interface 1";
// The progress lines of `out` (those above), in order, without anything else printed among them.
std::vector<std::string> progress_lines(const std::string &out);

}  // namespace tarqen_test
