// The headless preview's file: the camera's newest picture, replaced whole each time.
#pragma once

#include <cstddef>
#include <string>

namespace tarqen_demo {

// Writes JPEG pictures (the camera's own, as it sent them) to one file. The file is replaced by
// renaming a finished temporary file in the same directory over it, so a reader sees the old
// picture or the new one, never half of one. The path must name a regular file or nothing yet; a symbolic link is
// followed to the regular file it leads to, which is replaced while the link stays. Anything else there (a named pipe,
// a device, a directory, a link to one of those or to nothing) is refused and left as it is. A replaced file keeps its
// mode and, where the process may, its owner; a new one is made as any new file is, 0666 less the umask.
class PreviewFileWriter {
 public:
  explicit PreviewFileWriter(std::string path);
  PreviewFileWriter(const PreviewFileWriter &) = delete;
  PreviewFileWriter &operator=(const PreviewFileWriter &) = delete;

  // Replaces the file with the JPEG picture, as it is. A failure, a refused path among them, is
  // reported with one line on standard error, once per run of failures.
  void write(const unsigned char *jpeg, std::size_t size);

 private:
  std::string replace(const unsigned char *jpeg, std::size_t size);

  const std::string path_;
  bool failing_ = false;
};

}  // namespace tarqen_demo
