/*
 * Turns the command line into a Settings record and hands it to serve(). The options are parsed
 * first as text and numbers, then the listening address, socket mode, origin, size and password
 * file are checked one after another, the first bad one ending the program with status 2. Only
 * then is the camera chosen, the library's function record filled and the requested mode compared
 * with the camera's own list. The helpers report through an error string or a false result and
 * leave the printing of refusals to run().
 */
#include "cli.h"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include "formats.h"
#include "server.h"
#include "tarqen_cam.h"

namespace tarqen_stream {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;

// Two steps are needed because # takes its argument unexpanded: the outer macro expands the
// version macro to its number first, and the inner one quotes that. With one step the text would
// hold the macro's name.
#define TARQEN_STRINGIFY2(x) #x
#define TARQEN_STRINGIFY(x) TARQEN_STRINGIFY2(x)
constexpr const char *kVersion = TARQEN_STRINGIFY(TARQEN_CAM_VERSION_MAJOR) "." TARQEN_STRINGIFY(
    TARQEN_CAM_VERSION_MINOR) "." TARQEN_STRINGIFY(TARQEN_CAM_VERSION_PATCH);

// After the URL list, which comes from the server's table of paths.
constexpr const char *kFooterRest = R"(
Examples:
  tarqen_cam_stream
  tarqen_cam_stream --listen 0.0.0.0:8080 --auth /etc/tarqen-cam-stream/password
  tarqen_cam_stream --size 640x480 --fps 15
  tarqen_cam_stream --device serial:VC0002 --listen 127.0.0.1:8081
  tarqen_cam_stream --listen unix:/run/tarqen-cam-stream/socket --auth /etc/tarqen-cam-stream/password
  curl http://127.0.0.1:8080/snapshot -o picture.jpg
  curl -d '{"brightness": 10}' -H 'Content-Type: application/json' http://127.0.0.1:8080/api/controls

Beyond the loopback, changing a control needs the password of --auth FILE (HTTP Basic; the file
holds one line USER:PASSWORD, so that the password shows in no process list); without it the
server is read-only there. Use HTTP Basic only on a network you trust, or behind a TLS proxy.

A unix socket (--listen unix:PATH) is for a reverse proxy on the same board: it counts as beyond
the loopback, since the proxy serves whoever reaches it.

While the camera is away, each stream client gets a "no signal" picture about once a second, its
part marked X-Camera-Online: false; every part carries X-Timestamp (seconds since the epoch).

As a service: systemctl enable --now tarqen-cam-stream (the unit runs it with its defaults; add
options with systemctl edit tarqen-cam-stream), or systemctl enable --now tarqen-cam-stream.socket
to have systemd listen and start the server at the first connection (the sockets systemd passes
take the place of --listen).

Exit status: 0 after SIGINT, SIGTERM or SIGHUP, the camera given back; 1 the address cannot be
listened on, or the camera was not released (such as a control request the camera never answered,
abandoned at the end); 2 bad input.)";

// Fills either unix_path or address and port, never both; the settings are written only once the
// text has passed its checks, so a refusal leaves them untouched.
bool parse_listen(const std::string &text, Settings &settings, std::string &error) {
  if (text.rfind("unix:", 0) == 0) {
    if (text.size() == 5) {
      error = "--listen: 'unix:' names no socket path";
      return false;
    }
    settings.unix_path = text.substr(5);
    return true;
  }
  // The last colon separates the port, since an IPv6 address has colons of its own: "[::1]:8080"
  // splits into "[::1]" and "8080", and the brackets are then taken off. A colon at position 0
  // means the address is empty.
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) {
    error = "--listen: '" + text + "' is not ADDRESS:PORT";
    return false;
  }
  std::string address = text.substr(0, colon);
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  // An in6_addr is large enough for either family's result. Only the success of the conversion
  // counts; the bytes are dropped and the address stays text.
  in6_addr scratch{};
  if (inet_pton(AF_INET, address.c_str(), &scratch) != 1 && inet_pton(AF_INET6, address.c_str(), &scratch) != 1) {
    error = "--listen: '" + address + "' is not a numeric IPv4 or IPv6 address";
    return false;
  }
  const char *first = text.data() + colon + 1;
  const char *last = text.data() + text.size();
  int port = -1;
  const auto [end, failure] = std::from_chars(first, last, port);
  // Each test catches a different input: ":" with nothing after it, "80x" where parsing stops
  // early, a number too large for int, and one such as 70000 that fits an int but is no port. Port
  // 0 passes and asks for any free one.
  if (first == last || end != last || failure != std::errc() || port < 0 || port > 65535) {
    error = "--listen: '" + std::string(first, last) + "' is not a port (0 to 65535)";
    return false;
  }
  settings.address = address;
  settings.port = port;
  return true;
}

// Splits at the first x, and each half must be a whole number from 1 to 65535. "640x480" gives 640
// and 480; "640x480x2" fails because the second number stops at the second x. The width may
// already be stored when the height fails, so the mode is usable only after true.
bool parse_size(const std::string &text, StreamMode &mode) {
  const std::size_t x = text.find('x');
  if (x == std::string::npos) return false;
  auto number = [](const char *first, const char *last, int &out) {
    const auto [end, error] = std::from_chars(first, last, out);
    return first != last && end == last && error == std::errc() && out > 0 && out <= 65535;
  };
  return number(text.data(), text.data() + x, mode.width) &&
         number(text.data() + x + 1, text.data() + text.size(), mode.height);
}

// USER:PASSWORD on the file's first line.
bool read_credentials(const std::string &path, Settings &settings, std::string &error) {
  std::ifstream file(path);
  std::string line;
  if (!file || !std::getline(file, line)) {
    error = "--auth: cannot read " + path;
    return false;
  }
  // getline removes the newline alone; a file with CRLF line ends would otherwise leave a carriage
  // return as part of the password.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // The first colon ends the user name, so a password may hold colons itself: "user:a:b" is
  // accepted. The line is stored whole, not split. An empty user or an empty password is refused.
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == line.size()) {
    error = "--auth: the first line of " + path + " is not USER:PASSWORD";
    return false;
  }
  struct stat info {};
  // This only warns: the credentials are taken all the same. Mode 0640 triggers it through the
  // group's read bit, 0600 does not.
  if (stat(path.c_str(), &info) == 0 && (info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    std::fprintf(stderr, "tarqen_cam_stream: warning: %s can be read by other users (chmod 600 it)\n", path.c_str());
  }
  settings.credentials = line;
  return true;
}

// Checked against the camera's list when the camera is there at start; otherwise the camera
// refuses a mode it does not offer once it comes.
bool offered(const QuorvaApi &api, const StreamMode &mode, std::string &offers) {
  const uvc_format_desc_t *formats = api.getStreamFormat();
  // No list means there is nothing to check against, so the mode passes and `offers` stays empty.
  if (formats == nullptr) return true;
  // A match does not end the loops: they run on so that `offers` lists each MJPEG size with its
  // rates, such as "640x480 at 30,15", for the message that run() prints on a refusal.
  bool found = false;
  for (const uvc_format_desc_t *format = formats; format != nullptr; format = format->next) {
    if (format->bDescriptorSubtype != UVC_VS_FORMAT_MJPEG) continue;
    for (const uvc_frame_desc_t *frame = format->frame_descs; frame != nullptr; frame = frame->next) {
      std::string rates;
      for (const int fps : tarqen_session::frame_rates(*frame)) {
        // A rate of 0 stands for a missing interval and is neither listed nor matched.
        if (fps == 0) continue;
        rates += (rates.empty() ? "" : ",") + std::to_string(fps);
        if (frame->wWidth == mode.width && frame->wHeight == mode.height && fps == mode.fps) found = true;
      }
      offers += (offers.empty() ? "" : ", ") + std::to_string(frame->wWidth) + "x" + std::to_string(frame->wHeight) +
                " at " + rates;
    }
  }
  return found;
}

}  // namespace

int run(int argc, char **argv) {
  CLI::App app{
      "Serves the camera over HTTP: its MJPEG stream, snapshots, a page with the live picture "
      "and every control, the status events and a JSON interface. Listens on the loopback "
      "unless --listen says otherwise.",
      "tarqen_cam_stream"};
  app.footer("URLs:\n" + url_list() + kFooterRest);

  Settings settings;
  std::string listen = "127.0.0.1:8080";
  std::string size = "1024x768";
  std::string auth;
  bool version = false;
  app.add_option("--listen", listen,
                 "Where to serve, numeric ([::1]:8080 for IPv6; port 0: any free one), or unix:PATH for a unix "
                 "socket")
      ->type_name("ADDRESS:PORT|unix:PATH")
      ->capture_default_str();
  app.add_option("--size", size, "Size of the MJPEG stream, one the camera offers")
      ->type_name("WIDTHxHEIGHT")
      ->capture_default_str();
  app.add_option("--fps", settings.mode.fps, "Frames per second, one the camera offers at that size")
      ->type_name("FPS")
      ->check(CLI::Range(1, 1000))
      ->capture_default_str();
  // Optional, so that an option left out differs from one given an empty text: only a given choice
  // reaches quorva_selectDevice.
  std::optional<std::string> device;
  app.add_option("--device", device,
                 "Which camera: serial:S, port:B-P.P (as in /sys/bus/usb/devices) or id:VVVV:PPPP, "
                 "comma-separated (default: TARQEN_CAM_DEVICE, else the first camera)")
      ->type_name("CHOICE");
  app.add_option("--auth", auth, "A file whose first line is USER:PASSWORD, the password changing a control needs")
      ->type_name("FILE");
  app.add_option("--allow-origin", settings.allow_origin,
                 "Let pages from this origin (such as http://dashboard.local:8123) use the interface")
      ->type_name("ORIGIN");
  app.add_option("--max-clients", settings.max_clients, "Streams and event streams served at once")
      ->type_name("N")
      ->check(CLI::Range(1, 10000))
      ->capture_default_str();
  std::string unix_mode = "0660";
  app.add_option("--unix-mode", unix_mode, "The file mode of the unix socket of --listen unix:PATH, in octal")
      ->type_name("MODE")
      ->capture_default_str();
  double control_timeout = 5;
  app.add_option("--control-timeout", control_timeout,
                 "Seconds a control, firmware or focus request may take before it is answered 504 (the camera does "
                 "not answer)")
      ->type_name("SECONDS")
      ->check(CLI::Range(0.1, 600.0))
      ->capture_default_str();
  app.add_flag("-v,--verbose", settings.verbose, "Show the library's progress lines on standard error");
  app.add_flag("--version", version, "Print the version and exit");

  // CallForHelp is itself a kind of ParseError, so it has to be caught first; in the other order a
  // request for help would be reported as bad input. The other parse errors end with this
  // program's usage status instead of the code CLI11 would choose.
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp &e) {
    return app.exit(e);
  } catch (const CLI::ParseError &e) {
    std::fprintf(stderr, "tarqen_cam_stream: %s\n", e.what());
    return kExitUsage;
  }
  // Answered before the checks below, so --version works without a readable password file or a
  // camera.
  if (version) {
    std::printf("tarqen_cam_stream %s\n", kVersion);
    return kExitOk;
  }
  std::string error;
  if (!parse_listen(listen, settings, error)) {
    std::fprintf(stderr, "tarqen_cam_stream: %s\n", error.c_str());
    return kExitUsage;
  }
  // Read in base 8 with or without a leading zero: "0660" and "660" both give 432. A digit 8 or 9
  // stops the parse early and is refused, and the limit of 0777 keeps out the set-id and sticky
  // bits.
  unsigned mode = 0;
  const auto [mode_end, mode_failure] = std::from_chars(unix_mode.data(), unix_mode.data() + unix_mode.size(), mode, 8);
  if (unix_mode.empty() || mode_end != unix_mode.data() + unix_mode.size() || mode_failure != std::errc() ||
      mode > 0777) {
    std::fprintf(stderr, "tarqen_cam_stream: --unix-mode: '%s' is not a file mode (octal, such as 0660)\n",
                 unix_mode.c_str());
    return kExitUsage;
  }
  settings.unix_mode = mode;
  // The origin goes into every answer's headers as it is given.
  if (std::any_of(settings.allow_origin.begin(), settings.allow_origin.end(),
                  [](unsigned char c) { return c < 0x20 || c == 0x7f; })) {
    std::fprintf(stderr, "tarqen_cam_stream: --allow-origin: an origin holds no control characters\n");
    return kExitUsage;
  }
  // The option's range check has already held the value between 0.1 and 600, so the product lies
  // between 100 and 600000 and the cast cannot overflow. The default of 5 becomes 5000 ms.
  settings.control_timeout = std::chrono::milliseconds(static_cast<long long>(control_timeout * 1000));
  if (!parse_size(size, settings.mode)) {
    std::fprintf(stderr, "tarqen_cam_stream: --size: '%s' is not WIDTHxHEIGHT\n", size.c_str());
    return kExitUsage;
  }
  // Without --auth the credentials stay unset, and the server then decides by the loopback who may
  // change the camera.
  if (!auth.empty() && !read_credentials(auth, settings, error)) {
    std::fprintf(stderr, "tarqen_cam_stream: %s\n", error.c_str());
    return kExitUsage;
  }

  // The choice comes before offered() asks for the format list, so that the mode is checked
  // against the chosen camera.
  if (device && !quorva_selectDevice(device->c_str())) {
    std::fprintf(stderr, "tarqen_cam_stream: --device '%s' is not a device choice\n", device->c_str());
    return kExitUsage;
  }

  QuorvaApi api;
  init_Quorva(&api);
  std::string offers;
  if (!offered(api, settings.mode, offers)) {
    std::fprintf(stderr, "tarqen_cam_stream: MJPEG %dx%d at %d fps is not offered (MJPEG: %s)\n", settings.mode.width,
                 settings.mode.height, settings.mode.fps, offers.c_str());
    return kExitUsage;
  }
  try {
    return serve(api, settings);
  } catch (const std::exception &e) {
    // An exception out of serve() ends with status 1, apart from the 2 that marks bad input.
    std::fprintf(stderr, "tarqen_cam_stream: %s\n", e.what());
    return 1;
  }
}

}  // namespace tarqen_stream
