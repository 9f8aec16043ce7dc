// tarqen_cam_stream's HTTP side: one libevent loop on the main thread serves the page, the MJPEG
// stream, snapshots, the status events and the JSON interface.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "camera.h"
#include "tarqen_cam.h"

namespace tarqen_stream {

struct Settings {
  // A numeric IPv4 or IPv6 address; port 0 lets the system choose (the start line names it).
  std::string address = "127.0.0.1";
  int port = 8080;
  // Set for a unix socket instead of the address, made with this file mode. Sockets passed by
  // systemd take the place of both.
  std::string unix_path;
  unsigned unix_mode = 0660;
  // The longest a control, firmware or focus request may take before it is answered 504.
  std::chrono::milliseconds control_timeout{5000};
  StreamMode mode;
  // "USER:PASSWORD": changing a control needs it, from everywhere.
  std::optional<std::string> credentials;
  // Sent as Access-Control-Allow-Origin; none by default, so that no other site's page reads the
  // camera or changes it through a visitor's browser.
  std::string allow_origin;
  // Streams and event streams open at once.
  int max_clients = 20;
  bool verbose = false;
};

// Serves until SIGINT, SIGTERM or SIGHUP, then gives the camera back. Returns the exit status: 0,
// or 1 when the address cannot be listened on or the camera was not released. With a control
// request still stuck in the camera it does not return: the process ends within about two
// seconds of the signal, with status 1, the stream stopped.
int serve(const QuorvaApi &api, const Settings &settings);

// The URLs the server answers with a line on each, as --help lists them.
std::string url_list();

}  // namespace tarqen_stream
