// A program that uses one camera through the library, as a test's child process: it streams the
// camera TARQEN_CAM_DEVICE chooses (MJPEG 640x480 at 30), reads the mark of every frame it gets,
// optionally sets the brightness, and reports on standard output:
//   "streaming" once the stream runs, "brightness V" as the camera answers after the setting,
//   and at the end "frames N marks M:COUNT,..." (every frame decoded and counted by its mark).
// When the camera cannot be had it prints "refused" and the library's error name and exits 3.
//
//   camera_user SECONDS [BRIGHTNESS]   streams for SECONDS after the stream started
//   camera_user - [BRIGHTNESS]         streams until standard input ends
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pictures.h"
#include "tarqen_cam.h"

namespace {

std::mutex marks_mutex;  // guards marks and frames
std::map<int, int> &marks = *new std::map<int, int>;
int frames = 0;

void on_frame(uvc_frame_t *frame, void *) {
  const auto *data = static_cast<const std::uint8_t *>(frame->data);
  const int mark =
      tarqen_test::camera_mark(tarqen_test::decode_jpeg(std::vector<std::uint8_t>(data, data + frame->data_bytes)));
  std::lock_guard<std::mutex> lock(marks_mutex);
  ++frames;
  ++marks[mark];
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: camera_user SECONDS|- [BRIGHTNESS]\n");
    return 2;
  }
  const std::string duration = argv[1];
  quorva_setStreamFormat(UVC_FRAME_FORMAT_MJPEG, 640, 480, 30);
  quorva_startStreamming(on_frame);
  if (!quorva_waitStreammingStarted(60000)) {
    quorva_waitStreammingEnded(60000);
    std::printf("refused %s\n", uvc_strerror(quorva_lastConnectionError()));
    return 3;
  }
  std::printf("streaming\n");
  std::fflush(stdout);
  if (argc > 2) {
    quorva_setBrightness(static_cast<int16_t>(std::atoi(argv[2])));
    int16_t brightness = 0;
    quorva_getBrightness(&brightness, QUORVA_QUERY_CURRENT);
    std::printf("brightness %d\n", brightness);
    std::fflush(stdout);
  }
  if (duration == "-") {
    char c;
    while (read(STDIN_FILENO, &c, 1) > 0) {}
  } else {
    std::this_thread::sleep_for(std::chrono::duration<double>(std::atof(duration.c_str())));
  }
  quorva_stopStreamming();
  if (!quorva_waitStreammingEnded(60000)) return 4;
  std::lock_guard<std::mutex> lock(marks_mutex);
  std::string counts;
  for (const auto &[mark, count] : marks)
    counts += (counts.empty() ? "" : ",") + std::to_string(mark) + ":" + std::to_string(count);
  std::printf("frames %d marks %s\n", frames, counts.c_str());
  return 0;
}
