// The demo program when the camera is unplugged under it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support.h"

namespace tarqen_reliability {
namespace {

// The demo program run as a user runs it on the virtual camera (scripts/demo --virtual preloads the
// virtual camera the same way), headless, keys through a pipe.
class DemoProcess {
 public:
  DemoProcess(const std::string &dir, const std::vector<std::string> &env) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      const int errfd = open((dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(errfd, STDERR_FILENO);
      close(in[1]);
      close(out[0]);
      if (chdir(dir.c_str()) != 0) _exit(126);
      unsetenv("DISPLAY");
      unsetenv("WAYLAND_DISPLAY");
      unsetenv("QT_QPA_PLATFORM");
      for (const std::string &e : env) putenv(strdup(e.c_str()));
      execl(TARQEN_DEMO, TARQEN_DEMO, static_cast<char *>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~DemoProcess() {
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(input_);
    close(output_);
  }

  void type(const std::string &keys) { ASSERT_EQ(write(input_, keys.data(), keys.size()), (ssize_t)keys.size()); }

  // Reads standard output until `needle` has appeared, bounded.
  bool wait_for_output(const std::string &needle) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (output_text_.find(needle) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{output_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(output_, buf, sizeof buf);
      if (n <= 0) return output_text_.find(needle) != std::string::npos;
      output_text_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }

  // The exit status, or -1 when the process has not ended within the deadline (or was killed).
  int wait_exit() {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      // Keep the pipe drained so a chatty demo never blocks on a full pipe.
      pollfd p{output_, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) {
        char buf[4096];
        const ssize_t n = read(output_, buf, sizeof buf);
        if (n > 0) output_text_.append(buf, static_cast<std::size_t>(n));
      }
    }
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::string &output() const { return output_text_; }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  bool exited_ = false;
  std::string output_text_;
};

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::ostringstream all;
  all << in.rdbuf();
  return all.str();
}

// Catches a demo that crashes, hangs or exits with a failure when the camera is unplugged under
// it: after the unplug, `m` must still stop with the worker's messages and `q` end with status 0.
TEST(DemoUnplug, StopThenQuitAfterAnUnplugExitsZero) {
  char dir_template[] = "/tmp/tarqen_demo_unplug_XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string dir = dir_template;
  std::vector<std::string> env = {"LD_PRELOAD=" TARQEN_VCAM_SO, "TARQEN_VCAM_FAIL=unplug=1",
                                  "TARQEN_VCAM_LOG=" + dir + "/transcript",
                                  "TARQEN_CAM_PREVIEW_FILE=" + dir + "/preview.jpg"};
#if defined(__SANITIZE_ADDRESS__)
  // The preloaded camera comes ahead of the sanitizer runtime, which is loaded all the same.
  const char *asan = std::getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? std::string(asan) + ":" : "") +
                "verify_asan_link_order=0");
#endif
  {
    DemoProcess demo(dir, env);
    ASSERT_TRUE(demo.wait_for_output("Streaming...")) << demo.output();
    ASSERT_TRUE(wait_until([&] { return read_file(dir + "/transcript").find("unplug\n") != std::string::npos; }))
        << read_file(dir + "/transcript");
    demo.type("m\n");
    ASSERT_TRUE(demo.wait_for_output("UVC exited")) << demo.output();
    demo.type("q\n");
    EXPECT_EQ(demo.wait_exit(), 0) << demo.output() << "\n--- stderr\n" << read_file(dir + "/stderr");
    const std::string out = demo.output();
    const std::size_t done = out.find("Done streaming.\n");
    const std::size_t closed = out.find("Device closed\n");
    const std::size_t exited = out.find("UVC exited\n");
    EXPECT_NE(done, std::string::npos) << out;
    EXPECT_LT(done, closed) << out;
    EXPECT_LT(closed, exited) << out;
  }
  for (const char *name : {"/transcript", "/stderr", "/preview.jpg"}) unlink((dir + name).c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace tarqen_reliability
