// tarqen_cam_stream as a test runs it: a child process on the virtual camera, listening on a port
// of the loopback the system chose, with the camera's transcript in a scratch file; and plain
// connections to it for the requests that a well-behaved client would never send.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_process.h"
#include "deadline.h"
#include "scratch_dir.h"

namespace tarqen_stream_test {

using namespace std::chrono_literals;

// One TCP connection to 127.0.0.1:port, from another loopback address when `source` names one (such
// as 127.0.0.2, for a second client the server tells apart). Every read has a deadline.
class Connection {
 public:
  explicit Connection(int port, const char *source = nullptr);
  ~Connection();
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;

  bool send(const std::string &bytes);
  // Reads until `done` holds for everything read so far, the server closes, or the timeout; the
  // result tells whether `done` held.
  bool read_until(const std::function<bool(const std::string &)> &done,
                  std::chrono::milliseconds timeout = tarqen_test::kDeadline);
  // Reads until the server closes; false at the timeout.
  bool read_to_end(std::chrono::milliseconds timeout = tarqen_test::kDeadline);
  bool closed() const { return closed_; }
  const std::string &received() const { return received_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
  std::string received_;
};

// A whole response as the server sent it (HTTP/1.0 or Connection: close, so it ends with the
// connection).
struct Response {
  int status = 0;
  std::string head;  // the status line and headers
  std::string body;
  std::string header(const std::string &name) const;
};
Response parse_response(const std::string &raw);

// Sends `raw` on a new connection and reads the answer to its end.
Response round_trip(int port, const std::string &raw);
// GET (or another method) with a JSON body when one is given; Connection: close.
Response request(int port, const std::string &method, const std::string &target, const std::string &body = {},
                 const std::vector<std::string> &headers = {});

// The requests that change something in the camera: class SET requests to the control interface
// (the standard controls and the vendor units), except the status request that the library's poll
// sends every second.
std::vector<std::string> control_writes(const std::vector<std::string> &transcript);

// The server's resident memory in KiB (VmRSS).
long resident_kib(pid_t pid);

class Server {
 public:
  // Starts the program with `args` (after --listen 127.0.0.1:0 unless `args` has its own) and the
  // camera's knobs, and waits for the line naming its port.
  Server(const std::vector<std::string> &args, const std::vector<std::string> &knobs);
  ~Server();

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  tarqen_test::ChildProcess &child() { return *child_; }
  std::string transcript_path() const { return dir_.path() + "/transcript"; }
  std::vector<std::string> transcript() const;
  const std::string &dir() const { return dir_.path(); }

  // SIGTERM (or `sig`), then the exit status; checks that the camera was given back.
  std::optional<int> stop(int sig = 15);

 private:
  tarqen_test::ScratchDir dir_;
  std::unique_ptr<tarqen_test::ChildProcess> child_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool stopped_ = false;
};

// A program run to its end, such as curl or tarqen_cam_ctl.
struct ToolRun {
  std::optional<int> status;
  std::string out;
  std::string err;
};
ToolRun run_tool(const std::vector<std::string> &argv, const std::vector<std::string> &env = {});

std::string url(const Server &server, const std::string &target);
bool contains(const std::string &text, const std::string &part);
nlohmann::json status_of(const Server &server);

// One part of a multipart stream: its headers and its picture.
struct Part {
  std::string head;
  std::string body;
  std::string header(const std::string &name) const;
};
// Reads one whole part of a multipart stream after `from`; the offset after it, or npos.
std::size_t next_part(const std::string &data, std::size_t from);
std::size_t parts_in(const std::string &data);
std::vector<Part> parts_of(const std::string &data);

// HTTP/1.0: the stream comes as it is, without chunks.
std::unique_ptr<Connection> open_stream(int port, const std::string &target = "/stream");

// Waits until the camera streams (the transcript shows it) and the server has a picture to give.
bool wait_for_pictures(const Server &server);

}  // namespace tarqen_stream_test
