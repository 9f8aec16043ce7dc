/*
 * Provides the sockets the server accepts on: it opens TCP and Unix ones itself and takes over
 * those systemd passes in. Each comes back as a ListenSocket that is listening, non-blocking and
 * closed on exec, with its descriptor owned by the caller. Failures are described in `error`.
 * listen_unix changes the process's umask for a moment and passed_sockets edits the environment,
 * so both belong before other threads start.
 */
#include "listeners.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace tarqen_stream {
namespace {

// As many connections as the kernel lets wait: a page opens several at once.
constexpr int kBacklog = SOMAXCONN;
// systemd passes descriptors from 3 upwards, after standard input, output and error.
constexpr int kFirstPassedDescriptor = 3;

// Passed descriptors arrive with whatever flags they were given, while the sockets made here get
// both at socket(). The status flags are read first so that the others are kept.
bool prepare(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 && fcntl(fd, F_SETFD, FD_CLOEXEC) == 0;
}

// Uses errno, so it must come before any other call that could change it.
std::string system_error(const std::string &what) { return what + ": " + std::strerror(errno); }

bool loopback_address(const sockaddr_storage &address) {
  if (address.ss_family == AF_INET) {
    return (ntohl(reinterpret_cast<const sockaddr_in &>(address).sin_addr.s_addr) >> 24) == 127;
  }
  if (address.ss_family == AF_INET6) {
    const in6_addr &v6 = reinterpret_cast<const sockaddr_in6 &>(address).sin6_addr;
    // True for ::1 only; an IPv4 loopback address mapped into IPv6 does not count.
    return IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

// The name of a bound socket, as the start line shows it.
std::string name_of(int fd) {
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  // Asking the socket rather than repeating the arguments gives the real port when port 0 let the
  // kernel choose one, and works for passed sockets too.
  if (getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &length) != 0) return "?";
  if (bound.ss_family == AF_UNIX) {
    const auto &local = reinterpret_cast<const sockaddr_un &>(bound);
    return std::string("unix:") + local.sun_path;
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (bound.ss_family == AF_INET6) {
    const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(bound);
    inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    return listen_url(text, ntohs(v6.sin6_port));
  }
  const auto &v4 = reinterpret_cast<const sockaddr_in &>(bound);
  inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
  return listen_url(text, ntohs(v4.sin_port));
}

ListenSocket described(int fd) {
  ListenSocket socket;
  socket.fd = fd;
  socket.name = name_of(fd);
  sockaddr_storage bound{};
  socklen_t length = sizeof bound;
  // If the address cannot be read the socket counts as not loopback, as does a Unix socket.
  socket.loopback = getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &length) == 0 && loopback_address(bound);
  return socket;
}

}  // namespace

std::string listen_url(const std::string &address, int port) {
  const bool v6 = address.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port) + "/";
}

std::optional<ListenSocket> listen_tcp(const std::string &address, int port, std::string &error) {
  sockaddr_storage where{};
  socklen_t length = 0;
  auto &v4 = reinterpret_cast<sockaddr_in &>(where);
  auto &v6 = reinterpret_cast<sockaddr_in6 &>(where);
  // Only numeric addresses are taken and nothing is looked up, so "localhost" fails both attempts.
  // The length must be that of the matching structure, not of the larger sockaddr_storage.
  if (inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    length = sizeof v4;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    length = sizeof v6;
  } else {
    error = "'" + address + "' is not a numeric address";
    return std::nullopt;
  }
  const int fd = socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = system_error("socket");
    return std::nullopt;
  }
  // A server started again at once finds its port still held by the last one's closed connections.
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(fd, reinterpret_cast<sockaddr *>(&where), length) != 0 || listen(fd, kBacklog) != 0) {
    // The message is taken before close(), which may change errno.
    error = std::strerror(errno);
    close(fd);
    return std::nullopt;
  }
  return described(fd);
}

std::optional<ListenSocket> listen_unix(const std::string &path, mode_t mode, std::string &error) {
  sockaddr_un where{};
  where.sun_family = AF_UNIX;
  // The path must leave room for its terminating zero, which the memcpy below copies along with
  // it.
  if (path.empty() || path.size() >= sizeof where.sun_path) {
    error = "'" + path + "' is not a socket path (at most " + std::to_string(sizeof where.sun_path - 1) + " bytes)";
    return std::nullopt;
  }
  std::memcpy(where.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = system_error("socket");
    return std::nullopt;
  }
  struct stat info {};
  // lstat does not follow a symbolic link, so a link at this path is refused as not being a
  // socket, even if it points to one.
  if (lstat(path.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode)) {
      error = path + " exists and is not a socket";
      close(fd);
      return std::nullopt;
    }
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A socket file outlives the server that made it, and bind fails on a path that exists.
    // Connecting tells the two cases apart: if someone answers, the path is left alone, otherwise
    // the file is removed below.
    const bool answered = probe >= 0 && connect(probe, reinterpret_cast<sockaddr *>(&where), sizeof where) == 0;
    if (probe >= 0) close(probe);
    if (answered) {
      error = "another server answers on " + path;
      close(fd);
      return std::nullopt;
    }
    unlink(path.c_str());
  }
  // The mode from the start: a client must not find the socket open to all for a moment.
  const mode_t previous = umask(static_cast<mode_t>(~mode & 0777));
  const int bound = bind(fd, reinterpret_cast<sockaddr *>(&where), sizeof where);
  umask(previous);
  if (bound != 0 || chmod(path.c_str(), mode) != 0 || listen(fd, kBacklog) != 0) {
    error = std::strerror(errno);
    // Only a file this call's bind created is removed; after a failed bind the path may belong to
    // someone else.
    if (bound == 0) unlink(path.c_str());
    close(fd);
    return std::nullopt;
  }
  ListenSocket socket;
  socket.fd = fd;
  socket.name = "unix:" + path;
  // Records the file made here so that the socket's owner can remove it; passed sockets leave it
  // unset.
  socket.made_path = path;
  return socket;
}

// An empty result has two meanings: with `error` untouched nothing was passed to this process,
// with `error` set a passed descriptor was unusable. The caller has to check `error`.
std::vector<ListenSocket> passed_sockets(std::string &error) {
  const char *pid_text = std::getenv("LISTEN_PID");
  const char *count_text = std::getenv("LISTEN_FDS");
  std::vector<ListenSocket> sockets;
  if (pid_text == nullptr || count_text == nullptr) return sockets;
  long pid = 0;
  int count = 0;
  const bool pid_read =
      std::from_chars(pid_text, pid_text + std::strlen(pid_text), pid).ec == std::errc() && pid == getpid();
  const bool count_read = std::from_chars(count_text, count_text + std::strlen(count_text), count).ec == std::errc();
  // Cleared so that child processes do not take the descriptors for theirs. The texts are parsed
  // first, since getenv's pointers may not be used after unsetenv.
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  // Meant for another process (a parent that did not clear them).
  if (!pid_read || !count_read || count <= 0) return sockets;
  // LISTEN_FDS=2 means descriptors 3 and 4.
  for (int fd = kFirstPassedDescriptor; fd < kFirstPassedDescriptor + count; ++fd) {
    int type = 0, listening = 0;
    socklen_t length = sizeof type;
    const bool stream = getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
    // getsockopt writes the size it used into `length`, so it is set again before the next call.
    length = sizeof listening;
    // prepare() comes last, so a descriptor's flags are changed only once it is known to be a
    // listening stream socket.
    if (!stream || getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening == 0 ||
        !prepare(fd)) {
      error = "descriptor " + std::to_string(fd) + " passed by systemd is not a listening stream socket";
      return {};
    }
    sockets.push_back(described(fd));
  }
  return sockets;
}

}  // namespace tarqen_stream
