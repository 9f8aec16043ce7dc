// A program run by a test as a child process: standard input on a pipe the test writes keys to,
// standard output and standard error collected as they arrive. Every wait has a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tarqen_test {

// The test process's environment without the variables listed (names only), plus `add`
// ("NAME=value" entries, each in place of the variable of that name).
std::vector<std::string> environment_without(const std::vector<std::string> &remove,
                                             const std::vector<std::string> &add);

// The child's standard descriptors where they differ from pipes of the ChildProcess.
struct Descriptors {
  // Left closed in the child (any of 0, 1, 2), as a shell's `>&-` leaves them.
  std::vector<int> closed;
  // The child's standard output, when the test holds the other end itself; out() then stays empty.
  int output = -1;
};

class ChildProcess {
 public:
  // Starts `argv[0]` (a path, or a name looked up in PATH) with `env` as its whole environment.
  // Throws std::runtime_error when the program cannot be started.
  ChildProcess(const std::vector<std::string> &argv, const std::vector<std::string> &env,
               const Descriptors &descriptors = {});
  // Kills the child if it still runs, and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  // Writes to the child's standard input; false when the child no longer reads it.
  bool send(const std::string &keys);
  void close_input();

  std::string out();
  std::string err();
  // Wait until the predicate holds for everything the child wrote so far; false at the deadline.
  bool wait_out(const std::function<bool(const std::string &)> &done, std::chrono::milliseconds timeout);
  bool wait_err(const std::function<bool(const std::string &)> &done, std::chrono::milliseconds timeout);

  // Sends `sig` to the child; false once it has been reaped.
  bool send_signal(int sig);
  // The child's process ID, for what the test reads of it in /proc.
  pid_t pid() const { return pid_; }

  // The exit status, or 128 + the signal number that ended it; nothing if it still runs at the
  // deadline. Output is complete once this returned a status.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);

 private:
  struct Stream {
    int fd = -1;
    std::string text;
    bool closed = false;
    std::thread reader;
  };
  void read_all(Stream &stream);
  bool wait_for(Stream &stream, const std::function<bool(const std::string &)> &done,
                std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  std::optional<int> status_;
  int input_ = -1;
  std::mutex mutex_;  // guards the texts and closed flags of both streams
  std::condition_variable changed_;
  Stream out_, err_;
};

}  // namespace tarqen_test
