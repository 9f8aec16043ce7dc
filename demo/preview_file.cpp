#include "preview_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>

namespace tarqen_demo {
namespace {

const char *kind_of(mode_t mode) {
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// The file to replace: the path itself, or the regular file a symbolic link leads to. Renaming
// over a link would turn it into a file of its own, and renaming over anything that is not a
// regular file would destroy it: a pipe a viewer reads, or, run as root, a device node. Empty,
// with `failure` set, when the path is refused; `status` is the file's (st_mode 0 when there is
// none yet).
std::string file_to_replace(const std::string &path, std::string &failure, struct stat &status) {
  if (lstat(path.c_str(), &status) != 0) {
    if (errno == ENOENT) {
      status.st_mode = 0;
      return path;  // the first write creates it
    }
    failure = strerror(errno);
    return {};
  }
  if (S_ISREG(status.st_mode)) return path;
  if (!S_ISLNK(status.st_mode)) {
    failure = std::string("it is ") + kind_of(status.st_mode) + ", not a regular file";
    return {};
  }
  std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
  if (!resolved) {
    failure = errno == ENOENT ? "it is a symbolic link to nothing" : std::string(strerror(errno));
    return {};
  }
  if (stat(resolved.get(), &status) != 0) {
    failure = strerror(errno);
    return {};
  }
  if (!S_ISREG(status.st_mode)) {
    failure = std::string("it is a symbolic link to ") + resolved.get() + ", " + kind_of(status.st_mode) +
              ", not a regular file";
    return {};
  }
  return resolved.get();
}

// A name of its own in the file's directory, short whatever the file's name (a long but legal
// file name must not make the temporary one too long). The leading dot keeps it out of a
// viewer's "*.jpg".
std::string temporary_beside(const std::string &file) {
  std::string::size_type slash = file.rfind('/');
  std::string directory = slash == std::string::npos ? std::string() : file.substr(0, slash + 1);
  return directory + ".tarqen_cam_preview-" + std::to_string(getpid()) + ".tmp";
}

std::string write_all(int fd, const unsigned char *next, size_t left) {
  while (left > 0) {
    ssize_t n = ::write(fd, next, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return strerror(errno);
    next += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

}  // namespace

struct PreviewFileWriter::Encoder {
  ~Encoder() {
    tjFree(jpeg);
    if (handle != nullptr) tjDestroy(handle);
  }
  tjhandle handle = nullptr;
  // TurboJPEG grows this buffer as needed and reuses it for later pictures.
  unsigned char *jpeg = nullptr;
  unsigned long size = 0;
};

PreviewFileWriter::PreviewFileWriter(std::string path)
    : path_(std::move(path)), encoder_(std::make_unique<Encoder>()) {}

PreviewFileWriter::~PreviewFileWriter() = default;

void PreviewFileWriter::write(const uvc_frame_t *bgr) {
  std::string failure = encode_and_replace(bgr);
  if (failure.empty()) {
    failing_ = false;
  } else if (!failing_) {
    // Once per run of failures: a full disk would otherwise repeat it every second.
    fprintf(stderr, "tarqen_cam_demo: cannot write the preview to %s: %s\n", path_.c_str(), failure.c_str());
    failing_ = true;
  }
}

// No fsync: on an SD card a write a second would wear it, and a picture lost in a power cut is
// replaced a second later.
std::string PreviewFileWriter::encode_and_replace(const uvc_frame_t *bgr) {
  std::string failure;
  struct stat existing {};
  const std::string file = file_to_replace(path_, failure, existing);
  if (file.empty()) return failure;
  if (encoder_->handle == nullptr) encoder_->handle = tjInitCompress();
  if (encoder_->handle == nullptr) return "cannot start the JPEG encoder";
  // 4:4:4 keeps the colours of one-pixel details; the preview is written only once a second.
  if (tjCompress2(encoder_->handle, static_cast<const unsigned char *>(bgr->data), static_cast<int>(bgr->width),
                  static_cast<int>(bgr->step), static_cast<int>(bgr->height), TJPF_BGR, &encoder_->jpeg,
                  &encoder_->size, TJSAMP_444, 90, 0) != 0) {
    return tjGetErrorStr2(encoder_->handle);
  }
  const std::string temporary = temporary_beside(file);
  // Left over from a process of the same id, it may be anything: a fresh file is made with O_EXCL,
  // which neither follows a link nor opens what is there.
  unlink(temporary.c_str());
  int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return strerror(errno);
  // The picture replacing a file keeps who may read it: its mode, and its owner where this process
  // may give it away. Owner first: a change of owner clears the set-ID bits the mode restores.
  if (existing.st_mode != 0) {
    if (fchown(fd, existing.st_uid, existing.st_gid) != 0 && errno != EPERM) failure = strerror(errno);
    if (failure.empty() && fchmod(fd, existing.st_mode & 07777) != 0) failure = strerror(errno);
  }
  if (failure.empty()) failure = write_all(fd, encoder_->jpeg, encoder_->size);
  if (close(fd) != 0 && failure.empty()) failure = strerror(errno);
  if (failure.empty() && rename(temporary.c_str(), file.c_str()) != 0) failure = strerror(errno);
  if (!failure.empty()) unlink(temporary.c_str());
  return failure;
}

}  // namespace tarqen_demo
