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
// The progress lines of `out` (those above), in order, without anything else printed among them.
std::vector<std::string> progress_lines(const std::string &out);

}  // namespace tarqen_test
