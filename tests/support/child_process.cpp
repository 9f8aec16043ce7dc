/*
 * Starts a program with its standard descriptors on pipes and lets a test write to it, wait for
 * its output and collect its exit status. Two reader threads append the child's output to the
 * stream texts under one mutex and signal one condition variable, on which the waiting methods
 * sleep. The readers finish at end of file, so the parent must not keep the child's pipe ends
 * open. Once wait_exit has reaped the child, status_ is set and the process ID is no longer used
 * for signals or waits.
 */
#include "child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char **environ;

namespace tarqen_test {

std::vector<std::string> environment_without(const std::vector<std::string> &remove,
                                             const std::vector<std::string> &add) {
  // A variable that `add` sets is dropped too: the C library's getenv takes the first of two.
  std::vector<std::string> dropped = remove;
  // "LANG=C" gives the name "LANG"; an entry without '=' is taken whole as the name.
  for (const std::string &item : add) dropped.push_back(item.substr(0, item.find('=')));
  std::vector<std::string> env;
  for (char **entry = environ; *entry != nullptr; ++entry) {
    std::string item = *entry;
    std::string name = item.substr(0, item.find('='));
    if (std::find(dropped.begin(), dropped.end(), name) == dropped.end()) env.push_back(item);
  }
  env.insert(env.end(), add.begin(), add.end());
  return env;
}

ChildProcess::ChildProcess(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                           const Descriptors &descriptors) {
  // A child that quits while keys are still being written must not take the test with it.
  signal(SIGPIPE, SIG_IGN);
  // Close-on-exec keeps the original pipe descriptors out of the child, while the copies made by
  // dup2 stay open there. A child that inherited the write end of its own input would never see
  // end of file.
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With a caller's descriptor as output, nobody writes to the out pipe, so its reader reaches end
  // of file at once.
  const int sources[] = {in[0], descriptors.output >= 0 ? descriptors.output : out[1], err[1]};
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (std::find(descriptors.closed.begin(), descriptors.closed.end(), fd) != descriptors.closed.end()) {
      posix_spawn_file_actions_addclose(&actions, fd);
    } else {
      posix_spawn_file_actions_adddup2(&actions, sources[fd], fd);
    }
  }
  std::vector<char *> args, envp;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  for (const auto &e : env) envp.push_back(const_cast<char *>(e.c_str()));
  envp.push_back(nullptr);
  int failed = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held these write ends, the readers would never see end of file and joining
  // them would hang.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  // posix_spawnp returns the error number instead of setting errno, hence strerror(failed).
  if (failed != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + strerror(failed));
  }
  input_ = in[1];
  out_.fd = out[0];
  err_.fd = err[0];
  // The threads start only after the last throw: the destructor does not run for a constructor
  // that throws, and destroying a joinable thread terminates the process.
  out_.reader = std::thread([this] { read_all(out_); });
  err_.reader = std::thread([this] { read_all(err_); });
}

// The kill comes before the joins, because a running child would keep its pipe ends open and the
// readers blocked. A child already reaped is not signalled, as its process ID may have been
// reused.
ChildProcess::~ChildProcess() {
  if (!status_) {
    kill(pid_, SIGKILL);
    int raw;
    waitpid(pid_, &raw, 0);
  }
  close_input();
  out_.reader.join();
  err_.reader.join();
  close(out_.fd);
  close(err_.fd);
}

void ChildProcess::read_all(Stream &stream) {
  char buffer[4096];
  for (;;) {
    // Reads without the lock, so a silent child does not block out(), err() or the waits.
    ssize_t n = read(stream.fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    if (n <= 0) {
      stream.closed = true;
      changed_.notify_all();
      return;
    }
    stream.text.append(buffer, static_cast<std::size_t>(n));
    changed_.notify_all();
  }
}

// Loops because a write may accept only part of the text. With SIGPIPE ignored, a closed pipe
// shows up as a failed write and returns false.
bool ChildProcess::send(const std::string &keys) {
  const char *next = keys.data();
  std::size_t left = keys.size();
  while (left > 0) {
    ssize_t n = write(input_, next, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    next += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

void ChildProcess::close_input() {
  if (input_ >= 0) close(input_);
  input_ = -1;
}

std::string ChildProcess::out() {
  std::lock_guard<std::mutex> lock(mutex_);
  return out_.text;
}

std::string ChildProcess::err() {
  std::lock_guard<std::mutex> lock(mutex_);
  return err_.text;
}

bool ChildProcess::wait_for(Stream &stream, const std::function<bool(const std::string &)> &done,
                            std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A closed stream ends the wait early, so the predicate is checked again: waiting for "abc" when
  // the child wrote "ab" and quit gives false without using up the timeout. The predicate runs
  // with the mutex held and must not call out() or err().
  return changed_.wait_for(lock, timeout, [&] { return done(stream.text) || stream.closed; }) && done(stream.text);
}

bool ChildProcess::wait_out(const std::function<bool(const std::string &)> &done, std::chrono::milliseconds timeout) {
  return wait_for(out_, done, timeout);
}

bool ChildProcess::wait_err(const std::function<bool(const std::string &)> &done, std::chrono::milliseconds timeout) {
  return wait_for(err_, done, timeout);
}

bool ChildProcess::send_signal(int sig) { return !status_ && kill(pid_, sig) == 0; }

std::optional<int> ChildProcess::wait_exit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int raw = 0;
    pid_t done = waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      // An exit with 3 gives 3; death by SIGKILL, signal 9, gives 137.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // waitpid has no timeout; poll it at a pace that costs nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The child's ends of the pipes are closed now, unless it left a process of its own behind.
  std::unique_lock<std::mutex> lock(mutex_);
  // The readers may still be draining the pipes after the child is reaped. This wait has the full
  // timeout again, and the status is returned even if it expires.
  changed_.wait_for(lock, timeout, [&] { return out_.closed && err_.closed; });
  return status_;
}

}  // namespace tarqen_test
