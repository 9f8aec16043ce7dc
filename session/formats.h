// The camera's stream formats in the words the programs show them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tarqen_cam.h"

namespace tarqen_session {

// "MJPEG", "YUYV" (V4L2's name for UVC's YUY2), another printable fourcc, or "unknown".
std::string format_name(const uvc_format_desc_t &format);

// Frames per second as libuvc matches them: 10^7 / interval, in whole numbers; 0 for no interval.
int fps_of(std::uint32_t interval);

// The rates a frame size is offered at: each of its intervals, or the two ends of a continuous range.
std::vector<int> frame_rates(const uvc_frame_desc_t &frame);

}  // namespace tarqen_session
