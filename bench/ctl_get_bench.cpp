// tarqen_cam_ctl's `get brightness` on the virtual camera, as a script runs it: the wall time of
// each whole run (start, connection, request, the camera given back, exit), what it left on
// standard error and whether it started a stream (the camera's transcript). Prints one table.
//
//   ctl_get_bench [RUNS] [PROGRAM]
//
// PROGRAM defaults to this build's tarqen_cam_ctl linked with the virtual camera; another build's
// (an older one) can be given to compare.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

std::string read_all(const std::string &path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t count_of(const std::string &text, const std::string &needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++count;
  return count;
}

}  // namespace

int main(int argc, char **argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  const std::string program = argc > 2 ? argv[2] : CTL_PROGRAM;
  char directory[] = "/tmp/ctl_get_bench.XXXXXX";
  if (mkdtemp(directory) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string log = std::string(directory) + "/transcript";
  const std::string err = std::string(directory) + "/stderr";
  setenv("TARQEN_VCAM_LOG", log.c_str(), 1);

  std::vector<double> ms;
  std::size_t stream_starts = 0, stderr_bytes = 0, failures = 0;
  for (int i = 0; i < runs; ++i) {
    std::remove(log.c_str());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char *> args = {const_cast<char *>(program.c_str()), const_cast<char *>("get"),
                                const_cast<char *>("brightness"), nullptr};
    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, args.data(), environ) != 0) {
      std::fprintf(stderr, "ctl_get_bench: cannot start %s\n", program.c_str());
      return 1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failures;
    stream_starts += count_of(read_all(log), "stream start");
    stderr_bytes += read_all(err).size();
  }
  std::remove(log.c_str());
  std::remove(err.c_str());
  rmdir(directory);

  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[static_cast<std::size_t>(q * static_cast<double>(ms.size() - 1))]; };
  std::printf("| runs | failed | median ms | p10 ms | p90 ms | stream starts/run | stderr bytes/run |\n");
  std::printf("| --- | --- | --- | --- | --- | --- | --- |\n");
  std::printf("| %d | %zu | %.1f | %.1f | %.1f | %.2f | %.1f |\n", runs, failures, at(0.5), at(0.1), at(0.9),
              static_cast<double>(stream_starts) / runs, static_cast<double>(stderr_bytes) / runs);
  return failures == 0 ? 0 : 1;
}
