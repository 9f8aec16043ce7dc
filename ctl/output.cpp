#include "output.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "connection.h"

namespace tarqen_ctl {
namespace {

// 0 while every write arrived; then the exit status the loss calls for.
std::atomic<int> output_lost{0};

constexpr int kExitReaderGone = 128 + SIGPIPE;

// After the first loss nothing more is tried: one line on standard error is enough.
void lose_output(int error) {
  int none = 0;
  const int status = error == EPIPE ? kExitReaderGone : 1;
  if (!output_lost.compare_exchange_strong(none, status)) return;
  // A reader that went away is no fault to report: it asked for no more.
  if (status != kExitReaderGone) complain(std::string("cannot write the answer: ") + std::strerror(error));
  request_stop(status);
}

// ferror too: a write made through std::cout (CLI11's help) reports nothing itself.
bool flush_stdout() {
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
  lose_output(errno);
  return false;
}

}  // namespace

void reopen_closed_standard_descriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lower ones are open by now, so open() returns fd itself.
    const int null = open("/dev/null", O_RDONLY);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

void print_line(const std::string &line) {
  // An answer of a camera that left midway is incomplete; status_after says why instead.
  if (output_lost.load() != 0 || camera_left_mid_command()) return;
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fputc('\n', stdout) == EOF) {
    lose_output(errno);
    return;
  }
  flush_stdout();
}

void print_bytes(const std::uint8_t *bytes, std::size_t size) {
  if (output_lost.load() != 0 || camera_left_mid_command()) return;
  if (std::fwrite(bytes, 1, size, stdout) != size) {
    lose_output(errno);
    return;
  }
  flush_stdout();
}

void complain(const std::string &message) {
  if (!camera_left_mid_command()) std::fprintf(stderr, "tarqen_cam_ctl: %s\n", message.c_str());
}

int finish_output(int status) {
  if (output_lost.load() == 0) flush_stdout();
  const int lost = output_lost.load();
  return status == 0 && lost != 0 ? lost : status;
}

}  // namespace tarqen_ctl
