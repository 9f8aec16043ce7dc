// The sockets the server listens on: one it opens on a TCP address or as a unix socket (for a
// reverse proxy on the same board), or those systemd passed it (socket activation).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace tarqen_stream {

struct ListenSocket {
  int fd = -1;
  // As the start line names it: http://127.0.0.1:8080/ or unix:/run/tarqen-cam-stream.sock.
  std::string name;
  // Reached by TCP on a loopback address only. A unix socket does not count: the proxy in front of
  // it serves whoever reaches the proxy.
  bool loopback = false;
  // The socket file this process made, removed when it ends.
  std::string made_path;
};

// A listening, non-blocking socket on a numeric address (port 0: one the system chooses).
std::optional<ListenSocket> listen_tcp(const std::string &address, int port, std::string &error);
// A listening, non-blocking unix socket at `path` with the file mode `mode`. A socket file left by
// a server that is gone is replaced; one a live server answers on, or any other file, is not.
std::optional<ListenSocket> listen_unix(const std::string &path, mode_t mode, std::string &error);
// The listening sockets systemd passed this process (LISTEN_PID, LISTEN_FDS from descriptor 3 on),
// in their order; none when it passed none. The two variables are removed, so that no child takes
// them for its own. `error` is set when a passed descriptor is no listening stream socket.
std::vector<ListenSocket> passed_sockets(std::string &error);

std::string listen_url(const std::string &address, int port);

}  // namespace tarqen_stream
