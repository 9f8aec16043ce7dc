#include "preview_file.h"

#include <fcntl.h>
#include <sys/stat.h>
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

PreviewFileWriter::PreviewFileWriter(std::string path) : path_(std::move(path)) {}

void PreviewFileWriter::write(const unsigned char *jpeg, std::size_t size) {
  const std::string failure = replace(jpeg, size);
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
std::string PreviewFileWriter::replace(const unsigned char *jpeg, std::size_t size) {
  std::string failure;
  struct stat existing {};
  const std::string file = file_to_replace(path_, failure, existing);
  if (file.empty()) return failure;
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
  if (failure.empty()) failure = write_all(fd, jpeg, size);
  if (close(fd) != 0 && failure.empty()) failure = strerror(errno);
  if (failure.empty() && rename(temporary.c_str(), file.c_str()) != 0) failure = strerror(errno);
  if (!failure.empty()) unlink(temporary.c_str());
  return failure;
}

}  // namespace tarqen_demo
