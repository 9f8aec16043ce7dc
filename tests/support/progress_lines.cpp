/*
 * Holds the progress lines expected of a connection and reduces captured output to lines of that
 * kind, so that the result can be compared with an expected list as a whole.
 */
#include "progress_lines.h"

#include <algorithm>

#include "text.h"

namespace tarqen_test {

// Also the vocabulary progress_lines() filters by: a line added here is picked out of the output
// too.
const std::vector<std::string> kConnectionProgress = {"UVC initialized", "Device found",    "Device opened",
                                                      "Streaming...",    "Done streaming.", "Device closed",
                                                      "UVC exited"};

// A line added to this list alone would be dropped by progress_lines(), which doesn't consult it.
const std::vector<std::string> kLostConnectionProgress = {"UVC initialized", "Device found",  "Device opened",
                                                          "Streaming...",    kCameraLostLine, "Done streaming.",
                                                          "Device closed",   "UVC exited"};

std::vector<std::string> stream_control_labels() {
  return {"bmHint",
          "bFormatIndex",
          "bFrameIndex",
          "dwFrameInterval",
          "wKeyFrameRate",
          "wPFrameRate",
          "wCompQuality",
          "wCompWindowSize",
          "wDelay",
          "dwMaxVideoFrameSize",
          "dwMaxPayloadTransferSize",
          "bInterfaceNumber"};
}

std::vector<std::string> progress_lines(const std::string &out) {
  std::vector<std::string> lines;
  for (const std::string &line : lines_of(out)) {
    // The whole line must match, so "Device found: 1" is dropped; repeats are kept, so two
    // connections give "UVC initialized" twice. The camera lines are compared one by one because
    // kConnectionProgress has none of them.
    if (std::find(kConnectionProgress.begin(), kConnectionProgress.end(), line) != kConnectionProgress.end() ||
        line == kCameraLostLine || line == kCameraBackLine || line == kCameraWaitLine || line == kCameraInUseWaitLine) {
      lines.push_back(line);
    }
  }
  return lines;
}

}  // namespace tarqen_test
