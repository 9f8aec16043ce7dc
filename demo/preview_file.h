// The headless preview's file: the newest frame as a JPEG, replaced whole each time.
#pragma once

#include <libuvc/libuvc.h>

#include <memory>
#include <string>

namespace tarqen_demo {

// Writes blue-green-red frames to one JPEG file. The file is replaced by renaming a finished
// temporary file in the same directory over it, so a reader sees the old picture or the new one,
// never half of one. The path must name a regular file or nothing yet; a symbolic link is followed
// to the regular file it leads to, which is replaced while the link stays. Anything else there (a
// named pipe, a device, a directory, a link to one of those or to nothing) is refused and left as
// it is. A replaced file keeps its mode and, where the process may, its owner; a new one is made
// as any new file is, 0666 less the umask.
class PreviewFileWriter {
 public:
  explicit PreviewFileWriter(std::string path);
  ~PreviewFileWriter();
  PreviewFileWriter(const PreviewFileWriter &) = delete;
  PreviewFileWriter &operator=(const PreviewFileWriter &) = delete;

  // Encodes the frame and replaces the file. A failure, a refused path among them, is reported
  // with one line on standard error, once per run of failures.
  void write(const uvc_frame_t *bgr);

 private:
  std::string encode_and_replace(const uvc_frame_t *bgr);

  const std::string path_;
  struct Encoder;
  std::unique_ptr<Encoder> encoder_;
  bool failing_ = false;
};

}  // namespace tarqen_demo
