/*
 * Turns libuvc's format and frame descriptors into the names and whole frame rates the programs
 * show and compare.
 */
#include "formats.h"

#include <algorithm>

namespace tarqen_session {

std::string format_name(const uvc_format_desc_t &format) {
  if (format.bDescriptorSubtype == UVC_VS_FORMAT_MJPEG) return "MJPEG";
  std::string fourcc(reinterpret_cast<const char *>(format.fourccFormat), 4);
  if (fourcc == "YUY2") return "YUYV";
  const bool printable = std::all_of(fourcc.begin(), fourcc.end(), [](char c) { return c > ' ' && c < 0x7F; });
  return printable ? fourcc : "unknown";
}

// The division drops the fraction: an interval of 333333 gives 30, and 666666 gives 15.
int fps_of(std::uint32_t interval) { return interval == 0 ? 0 : static_cast<int>(10000000 / interval); }

std::vector<int> frame_rates(const uvc_frame_desc_t &frame) {
  std::vector<int> rates;
  if (frame.intervals != nullptr) {
    // The interval list ends with a zero entry, which is not itself a rate.
    for (const std::uint32_t *interval = frame.intervals; *interval != 0; ++interval)
      rates.push_back(fps_of(*interval));
  } else {
    rates.push_back(fps_of(frame.dwMinFrameInterval));
    rates.push_back(fps_of(frame.dwMaxFrameInterval));
  }
  return rates;
}

}  // namespace tarqen_session
