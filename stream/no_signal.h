// The picture a stream client gets while the camera is away, so that players and recorders that
// time out on silence keep the stream, and a viewer sees why the picture stopped.
#pragma once

#include <cstdint>
#include <vector>

namespace tarqen_stream {

// A JPEG of the given size, white text on black saying that the camera is disconnected, in the
// same 4:2:2 layout as the camera's MJPEG, so that a decoder does not have to change its output
// format between the two. Empty when it cannot be made (out of memory).
std::vector<std::uint8_t> no_signal_jpeg(int width, int height);

}  // namespace tarqen_stream
