/*
 * Starts a server program as a child process, talks to it over raw loopback sockets, and checks
 * the transcript its virtual camera leaves. Server launches the program, learns its port from the
 * printed output and, in stop(), compares paired transcript events once the process has been
 * waited for. Requests go through round_trip(), which opens a Connection, sends, reads until the
 * peer closes and parses the bytes. Streams stay open instead: open_stream() returns the
 * Connection, its received bytes accumulate, and next_part() finds the complete multipart pieces
 * in them.
 */
#include "support.h"
#include "deadline.h"
#include "text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tarqen_stream_test {
namespace {

using Clock = std::chrono::steady_clock;

// With a start position of 0, rfind can match only at the very beginning, so the rest of the text
// is not searched.
bool starts_with(const std::string &text, const std::string &prefix) { return text.rfind(prefix, 0) == 0; }

std::vector<std::string> fields_of(const std::string &line) {
  std::vector<std::string> fields;
  std::istringstream in(line);
  for (std::string field; in >> field;) fields.push_back(field);
  return fields;
}

std::size_t lines_starting(const std::vector<std::string> &lines, const std::string &prefix) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string &l) { return starts_with(l, prefix); }));
}

std::string lower(std::string text) {
  // The parameter is unsigned char because tolower is undefined for negative values other than
  // EOF, which a plain char can hold.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

// A non-null source binds the local end to that address first, with the port left at 0 so the
// kernel picks one. The destructor doesn't run when a constructor throws, so each failure after
// socket() closes the descriptor itself.
Connection::Connection(int port, const char *source) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  if (source != nullptr) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0) {
      // Saved first because close() may overwrite errno.
      const int error = errno;
      close(fd_);
      throw std::runtime_error("bind " + std::string(source) + ": " + std::strerror(error));
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    const int error = errno;
    close(fd_);
    throw std::runtime_error("connect: " + std::string(std::strerror(error)));
  }
}

Connection::~Connection() {
  if (fd_ >= 0) close(fd_);
}

// Loops because a stream socket may take only part of the bytes. MSG_NOSIGNAL turns a write to a
// closed peer into an error return; otherwise SIGPIPE could end the test process. After false,
// some of the bytes may already have gone out.
bool Connection::send(const std::string &bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// The predicate sees everything received so far, not just the newest chunk, and runs before any
// waiting, so data from an earlier call can satisfy it at once. On false the bytes stay in
// received_ and a later call can continue from them.
bool Connection::read_until(const std::function<bool(const std::string &)> &done, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  char buffer[65536];
  while (!done(received_)) {
    if (closed_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Less than a millisecond left truncates to 0 and counts as expired. A negative value must not
    // reach poll(), which would then wait without limit.
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Both an orderly end and a receive error land here; the next pass tests the predicate once
      // more and then returns false.
      closed_ = true;
      continue;
    }
    received_.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

bool Connection::read_to_end(std::chrono::milliseconds timeout) {
  // The predicate is never satisfied, so only closure, a poll failure or the timeout ends the
  // read; closed_ tells the caller whether it was closure.
  read_until([](const std::string &) { return false; }, timeout);
  return closed_;
}

// Names compare without regard to case and the first match wins. The status line is skipped when
// it has no colon. A missing header and an empty one both give an empty string.
std::string Response::header(const std::string &name) const {
  for (const std::string &line : tarqen_test::lines_of(head)) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos || lower(line.substr(0, colon)) != lower(name)) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    if (!value.empty() && value.back() == '\r') value.pop_back();
    return value;
  }
  return {};
}

Response parse_response(const std::string &raw) {
  Response r;
  const std::size_t end = raw.find("\r\n\r\n");
  r.head = raw.substr(0, end);
  if (end != std::string::npos) r.body = raw.substr(end + 4);
  // In "HTTP/1.1 200 OK" the first nine characters are "HTTP/1.1 ", so atoi starts at 200 and
  // stops at the space. Shorter or different input leaves the status as it was initialised.
  if (starts_with(raw, "HTTP/") && raw.size() > 12) r.status = std::atoi(raw.c_str() + 9);
  return r;
}

Response round_trip(int port, const std::string &raw) {
  Connection connection(port);
  connection.send(raw);
  connection.read_to_end();
  return parse_response(connection.received());
}

// Asks for "Connection: close" because round_trip() reads until the peer closes. Entries in
// headers must come without a line ending. An empty POST still gets "Content-Length: 0", and JSON
// is declared unless the caller gave a content type in any letter case.
Response request(int port, const std::string &method, const std::string &target, const std::string &body,
                 const std::vector<std::string> &headers) {
  std::string raw =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
  for (const std::string &h : headers) raw += h + "\r\n";
  if (!body.empty() || method == "POST") {
    const bool typed = std::any_of(headers.begin(), headers.end(),
                                   [](const std::string &h) { return starts_with(lower(h), "content-type:"); });
    if (!typed) raw += "Content-Type: application/json\r\n";
    raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return round_trip(port, raw + "\r\n" + body);
}

std::vector<std::string> control_writes(const std::vector<std::string> &transcript) {
  std::vector<std::string> writes;
  for (const std::string &line : transcript) {
    const std::vector<std::string> f = fields_of(line);
    // The size test comes first so the indexes after it are valid. A fifth field of "0600" passes
    // since its tail from offset 2 is "00"; "0601" is dropped.
    if (f.size() < 8 || f[0] != "ctrl" || f[1] != "21" || f[4].substr(2) != "00") continue;
    if (f[3] == "0e00" && f[4] == "0600" && starts_with(f[6], "010f")) continue;
    writes.push_back(line);
  }
  return writes;
}

// For "VmRSS:     5120 kB", atol skips the blanks after the six-character label and returns 5120.
// The result is -1 if the file can't be opened or has no such line.
long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (starts_with(line, "VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

Server::Server(const std::vector<std::string> &args, const std::vector<std::string> &knobs) {
  std::vector<std::string> argv = {STREAM_PROGRAM};
  if (std::find(args.begin(), args.end(), "--listen") == args.end()) {
    argv.push_back("--listen");
    // Port 0 lets the kernel choose a free port, so servers running at once don't collide.
    argv.push_back("127.0.0.1:0");
  }
  for (std::string arg : args) {
    // "{dir}/a" becomes the path of this server's own directory followed by "/a"; only a leading
    // "{dir}" is replaced.
    if (starts_with(arg, "{dir}")) arg = dir_.path() + arg.substr(5);
    argv.push_back(arg);
  }
  std::vector<std::string> env = knobs;
  env.push_back("TARQEN_VCAM_LOG=" + transcript_path());
  // A variable given here replaces the test's own.
  std::vector<std::string> replaced;
  for (const std::string &entry : env) replaced.push_back(entry.substr(0, entry.find('=')));
  child_ = std::make_unique<tarqen_test::ChildProcess>(argv, tarqen_test::environment_without(replaced, env));
  pid_ = child_->pid();
  const std::string marker = "serving http://";
  // Waits for the newline after the marker as well, since output can arrive in pieces and a port
  // cut short would still parse as a number.
  if (!child_->wait_out(
          [&](const std::string &out) {
            return out.find('\n', out.find(marker)) != std::string::npos && out.find(marker) != std::string::npos;
          },
          tarqen_test::kDeadline)) {
    throw std::runtime_error("the server did not start: " + child_->err());
  }
  const std::string out = child_->out();
  const std::size_t at = out.find(marker) + marker.size();
  port_ = std::atoi(out.c_str() + out.find(':', at) + 1);
}

// A server that a sanitizer's report or a crash ended in the middle of a test leaves the test only
// "connection refused"; what it printed says why.
Server::~Server() {
  // After stop() the caller already has the exit status, so it isn't reported again.
  if (stopped_) return;
  const std::optional<int> status = child_->wait_exit(std::chrono::milliseconds(0));
  if (status && *status > 128) ADD_FAILURE() << "the server ended with status " << *status << ": " << child_->err();
}

std::vector<std::string> Server::transcript() const {
  return tarqen_test::lines_of(tarqen_test::read_file(transcript_path()));
}

// The transcript is read only after the wait, so it includes what is logged during shutdown. The
// checks are EXPECTs: a mismatch marks the test failed, yet the status is still returned.
std::optional<int> Server::stop(int sig) {
  stopped_ = true;
  child_->send_signal(sig);
  const std::optional<int> status = child_->wait_exit(tarqen_test::kDeadline);
  const std::vector<std::string> lines = transcript();
  EXPECT_EQ(lines_starting(lines, "open"), lines_starting(lines, "close")) << child_->err();
  EXPECT_EQ(lines_starting(lines, "stream start"), lines_starting(lines, "stream stop"));
  // A camera that left the bus took its interfaces with it: the kernel driver is given back only
  // on the camera that is there at the end.
  if (std::find(lines.begin(), lines.end(), "unplug") == lines.end()) {
    EXPECT_EQ(lines_starting(lines, "detach "), lines_starting(lines, "attach "));
  } else {
    // Taking at most the available number of lines keeps the start iterator inside a transcript
    // shorter than three.
    const std::vector<std::string> last(lines.end() - std::min<std::ptrdiff_t>(3, lines.end() - lines.begin()),
                                        lines.end());
    EXPECT_EQ(last, (std::vector<std::string>{"attach 1", "attach 0", "close"}));
  }
  // The virtual camera reports anything libuvc left behind at exit on standard error.
  EXPECT_EQ(child_->err().find("tarqen_vcam:"), std::string::npos) << child_->err();
  return status;
}

bool wait_for_pictures(const Server &server) {
  return tarqen_test::wait_until([&] { return request(server.port(), "HEAD", "/snapshot").status == 200; });
}

ToolRun run_tool(const std::vector<std::string> &argv, const std::vector<std::string> &env) {
  tarqen_test::ChildProcess tool(argv, tarqen_test::environment_without({}, env));
  ToolRun r;
  r.status = tool.wait_exit(tarqen_test::kDeadline);
  // Output is collected after the wait, so it covers the tool's run up to its exit or the
  // deadline.
  r.out = tool.out();
  r.err = tool.err();
  return r;
}

std::string url(const Server &server, const std::string &target) {
  return "http://127.0.0.1:" + std::to_string(server.port()) + target;
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

nlohmann::json status_of(const Server &server) {
  // parse() throws on a body that isn't JSON, including an empty one from a failed request.
  return nlohmann::json::parse(request(server.port(), "GET", "/api/status").body);
}

std::string Part::header(const std::string &name) const { return parse_response(head + "\r\n\r\n").header(name); }

// Returns the offset just past the next complete part, or npos while it is still arriving. The
// body is skipped by its declared length, so picture bytes that resemble a boundary or blank line
// do no harm.
std::size_t next_part(const std::string &data, std::size_t from) {
  const std::size_t head = data.find("Content-Length: ", from);
  if (head == std::string::npos) return std::string::npos;
  const std::size_t body = data.find("\r\n\r\n", head);
  if (body == std::string::npos) return std::string::npos;
  // With the blank line at 50 and a length of 100, the part ends at 50 + 4 + 100 = 154. Finding
  // the blank line first ensures the length's digits have all arrived.
  const std::size_t end = body + 4 + std::stoul(data.substr(head + 16));
  return end <= data.size() ? end : std::string::npos;
}

std::size_t parts_in(const std::string &data) {
  std::size_t count = 0;
  for (std::size_t at = 0; (at = next_part(data, at)) != std::string::npos;) ++count;
  return count;
}

std::vector<Part> parts_of(const std::string &data) {
  std::vector<Part> parts;
  // next_part() has already proved that this part's headers and body are present, so the searches
  // below go unchecked. An incomplete tail is left out.
  for (std::size_t at = 0, end; (end = next_part(data, at)) != std::string::npos; at = end) {
    const std::size_t boundary = data.find("--", at);
    const std::size_t body = data.find("\r\n\r\n", boundary);
    const std::size_t length = std::stoul(data.substr(data.find("Content-Length: ", boundary) + 16));
    parts.push_back({data.substr(boundary, body - boundary), data.substr(body + 4, length)});
  }
  return parts;
}

// Sends the request without reading the reply; the caller reads through the returned Connection,
// and destroying it closes the stream.
std::unique_ptr<Connection> open_stream(int port, const std::string &target) {
  auto connection = std::make_unique<Connection>(port);
  connection->send("GET " + target + " HTTP/1.0\r\n\r\n");
  return connection;
}

}  // namespace tarqen_stream_test
