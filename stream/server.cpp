/*
 * Serves a camera's JPEG pictures, status events and controls over HTTP, on one libevent loop that
 * Server::run sets up and runs. The camera's threads wake that loop, and deliver_mail then takes
 * what they left: it replaces the newest picture, passes events on and answers waiting snapshots.
 * Requests enter through handle and route. Short ones are answered at once, while streams and
 * waiting snapshots stay in held_ until the client leaves, a picture comes or tick gives up on
 * them. Server's state has no locks because the loop's thread alone uses it while the loop runs.
 * The port is bound before the camera starts, and the camera is stopped before the loop is freed.
 */
#include "server.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/listener.h>
#include <event2/thread.h>
#include <netinet/in.h>
#include <signal.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include "controls.h"
#include "page.h"

namespace tarqen_stream {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
// Keys in the order they are added, as tarqen_cam_ctl's --json answers have them.
using Json = nlohmann::ordered_json;
using tarqen_ctl::Control;
using tarqen_ctl::ValueType;

constexpr const char *kProgram = "tarqen_cam_stream";
// Written bare in the Content-Type header; send_newest puts the two leading dashes before it in
// front of each picture, as multipart bodies need.
constexpr const char *kBoundary = "tarqenframe";
// A request's line, headers and body must each arrive within this long of the last byte; an idle
// keep-alive connection is closed after it too.
constexpr int kRequestTimeoutSeconds = 10;
// A stream or event stream that takes none of what is waiting for this long is dropped.
constexpr timeval kStalledClient{10, 0};
// The 413 text in handle spells these two limits out as 8 KiB and 16 KiB, so it must change with
// them.
constexpr ev_ssize_t kMaxHeaders = 8192;
constexpr ev_ssize_t kMaxBody = 16384;
// Events are small; a client this far behind has stopped reading.
constexpr std::size_t kEventBacklog = 64 * 1024;
// Whatever a stream client sends after its request is not read beyond this.
constexpr std::size_t kStreamInput = 4096;
// Looked at only by tick, once a second, so a snapshot that gets no picture is refused after five
// to about six seconds.
constexpr auto kSnapshotWait = 5s;
constexpr auto kEventKeepAlive = 15s;
// The window over which the served frame rate is counted.
constexpr auto kRateWindow = 2s;

// Turns each three bytes into four characters of six bits: "a:b" is 0x613a62, which splits into
// 24, 19, 41 and 34 and gives "YTpi". One or two bytes left over are padded with '=' to four
// characters. The Server constructor uses it to build the token that may_change compares with.
std::string base64(const std::string &in) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size rather than i < size - 2, because the size is unsigned and the
  // subtraction would wrap for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                       static_cast<unsigned char>(in[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[v >> 12 & 63], kAlphabet[v >> 6 & 63], kAlphabet[v & 63]};
  }
  // The loop leaves zero, one or two bytes. One byte fills two characters, so "a" becomes "YQ==";
  // two fill three, so "ab" becomes "YWI=". With none left, neither branch runs.
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[v >> 12 & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8;
    out += {kAlphabet[v >> 18], kAlphabet[v >> 12 & 63], kAlphabet[v >> 6 & 63], '='};
  }
  return out;
}

// The time taken depends on the lengths alone, never on where the first difference is, so that a
// password cannot be found a byte at a time by timing refusals.
bool same_secret(const std::string &given, const std::string &expected) {
  // The lengths must count on their own: the loop pads the shorter string with zero bytes, so a
  // string and the same string with a zero byte at its end would otherwise compare equal.
  unsigned difference = given.size() != expected.size();
  const std::size_t n = std::max(given.size(), expected.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    const unsigned char b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
    // Differences are gathered with OR and the loop runs on to the end; leaving at the first
    // mismatch would make the time depend on where it is.
    difference |= static_cast<unsigned>(a ^ b);
  }
  return difference == 0;
}

bool is_loopback(const std::string &address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// A Host header naming the loopback: localhost, 127.x.y.z or [::1], with or without a port.
bool loopback_host(const char *host) {
  if (host == nullptr) return false;
  std::string name = host;
  if (!name.empty() && name.front() == '[') {
    // The brackets keep the address's own colons apart from the port's: in "[::1]:8080" the
    // closing bracket is at 4, so three characters from 1 give "::1". If there is no closing
    // bracket, the rest of the text is taken.
    name = name.substr(1, name.find(']') == std::string::npos ? std::string::npos : name.find(']') - 1);
  } else if (const std::size_t colon = name.rfind(':'); colon != std::string::npos) {
    name.erase(colon);
  }
  return strcasecmp(name.c_str(), "localhost") == 0 || is_loopback(name);
}

// The JSON form of a control's value: a number, true or false for a switch, and for the power-line
// mode the text that value_text gives. value_from_json goes the other way.
Json json_value(const Control &control, std::int32_t value) {
  switch (control.type) {
    case ValueType::Number: return value;
    case ValueType::Switch: return value != 0;
    case ValueType::PowerLine: break;
  }
  return tarqen_ctl::value_text(control, value);
}

// A value as a script sends it: a JSON number, a boolean for a switch, or the text tarqen_cam_ctl
// takes ("on", "50hz", "10").
std::optional<std::int32_t> value_from_json(const Control &control, const Json &value, std::string &error) {
  // Text goes through parse_value for every type of control, which leaves numbers, booleans and
  // other JSON for the checks below. On failure the result is empty and error holds the reason,
  // which set_controls puts after the control's name.
  if (value.is_string()) {
    const tarqen_ctl::ParsedValue parsed = tarqen_ctl::parse_value(control, value.get<std::string>());
    error = parsed.error;
    return parsed.value;
  }
  const std::string shown = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  const bool whole = value.is_number_integer();
  // The JSON parser keeps whole numbers from zero up as unsigned and negative ones as signed, so
  // each is compared in its own type: 3000000000 is checked as unsigned and is above 2147483647,
  // while -5 takes the signed branch. A number written with a fraction, even 10.0, is not an
  // integer to the parser and so is never in range.
  const bool in_range =
      value.is_number_unsigned()
          ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
          : whole && value.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                value.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
  switch (control.type) {
    case ValueType::Number:
      // The narrowing cast is sound only after in_range. This is the range of the type; the
      // camera's own range is checked later, in set_controls.
      if (whole && in_range) return static_cast<std::int32_t>(value.get<std::int64_t>());
      error = shown + (whole ? " is out of range" : value.is_number() ? " is not a whole number" : " is not a number");
      return std::nullopt;
    case ValueType::Switch:
      if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
      // Only 0 and 1 pass as numbers; 2 is refused rather than taken as on.
      if (whole && in_range && (value.get<std::int64_t>() == 0 || value.get<std::int64_t>() == 1)) {
        return static_cast<std::int32_t>(value.get<std::int64_t>());
      }
      error = shown + " is not on or off (true, false, \"on\", \"off\", 1, 0)";
      return std::nullopt;
    case ValueType::PowerLine: break;
  }
  // A power-line mode is taken as text alone, so a number or boolean for it ends here.
  error = shown + " is not a power-line mode (\"off\", \"50hz\")";
  return std::nullopt;
}

std::string listen_url(const std::string &address, int port) {
  const bool v6 = address.find(':') != std::string::npos;
  return "http://" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port) + "/";
}

// Pictures and Events stay open and count against max_clients; a Snapshot is answered once and
// does not.
enum class Kind { Pictures, Events, Snapshot };

class Server;

// A request the server answers later or for as long as its client stays: a stream, an event
// stream, or a snapshot waiting for the first picture.
struct Held {
  // A Held is owned by held_ through a unique_ptr, so its address stays the same when the vector
  // grows or shrinks. on_closed and on_sent are given that address, and it is valid until release
  // or forget erases the entry.
  Server *server;
  evhttp_request *request;
  // Kept beside the request because libevent may take the request off its connection when the
  // client leaves, after which the request no longer leads to it.
  evhttp_connection *connection;
  Kind kind;
  // Zero means none yet. send_newest skips any picture whose sequence is not above this, so
  // sequences must start above zero and keep growing, even when the camera comes back, since
  // nothing sets this to zero again.
  std::uint64_t sent = 0;   // the last picture sent
  bool in_flight = false;   // a picture is still on its way to the client
  Clock::time_point until;  // a snapshot's deadline
};

// What the camera reports for a control, in the control's raw integers; range_of fills it.
struct Range {
  std::int32_t min, max, def;
};

// Shared between the camera's threads and the loop's thread, so it is atomic. It is null until run
// has created the event, and wake_loop then does nothing.
std::atomic<event *> mail_event{nullptr};

// Any thread: the camera brought something.
void wake_loop() {
  // event_active may be called from another thread because run turns on libevent's thread support
  // before it makes the loop. Several wakes before the loop gets to them can end in one call of
  // deliver_mail, so a wake says that there is mail, not how much.
  if (event *e = mail_event.load()) event_active(e, EV_READ, 0);
}

// Everything between a request and its reply, and between the camera's mail and the clients. Apart
// from construction, setup and cleanup, its methods run as callbacks of the loop, one at a time,
// so a slow one delays every client.
class Server {
 public:
  // Both arguments are kept by reference and must outlive the server. The credentials are encoded
  // once here, so may_change compares base64 with base64 and never decodes what a client sent.
  Server(const QuorvaApi &api, const Settings &settings)
      : api_(api), settings_(settings), loopback_(is_loopback(settings.address)) {
    if (settings_.credentials) expected_token_ = base64(*settings_.credentials);
  }

  int run();

 private:
  // libevent calls plain functions with the pointer given at registration. These static members
  // turn it back into the Server, or in on_closed and on_sent into the Held, and call the method
  // that does the work.
  static void on_request(evhttp_request *request, void *self) { static_cast<Server *>(self)->handle(request); }
  static void on_mail(evutil_socket_t, short, void *self) { static_cast<Server *>(self)->deliver_mail(); }
  static void on_tick(evutil_socket_t, short, void *self) { static_cast<Server *>(self)->tick(); }
  static void on_signal(evutil_socket_t, short, void *self) {
    // Makes event_base_dispatch return once the current callback has finished; run then does the
    // cleanup in its own order.
    event_base_loopbreak(static_cast<Server *>(self)->base_);
  }
  static void on_closed(evhttp_connection *, void *held) {
    Held *h = static_cast<Held *>(held);
    // forget deletes h, so it must not be used after this call.
    h->server->forget(h);
  }
  // Runs when the picture queued for this client has been written out. The flag must be cleared
  // first, or send_newest would return at once. If a newer picture came meanwhile it goes out now;
  // otherwise the client waits for deliver_mail.
  static void on_sent(evhttp_connection *, void *held) {
    Held *h = static_cast<Held *>(held);
    h->in_flight = false;
    h->server->send_newest(*h);
  }
  // Out of descriptors: accepting again at once would only fail again, so wait a little.
  static void on_accept_error(evconnlistener *listener, void *self) {
    Server *server = static_cast<Server *>(self);
    evconnlistener_disable(listener);
    server->paused_listener_ = listener;
    const timeval pause{0, 100000};
    event_add(server->resume_event_, &pause);
  }
  static void on_resume(evutil_socket_t, short, void *self) {
    Server *server = static_cast<Server *>(self);
    if (server->paused_listener_ != nullptr) evconnlistener_enable(server->paused_listener_);
    server->paused_listener_ = nullptr;
  }

  void handle(evhttp_request *request);
  void route(evhttp_request *request, const std::string &path, const char *query);
  void serve_page(evhttp_request *request);
  void serve_stream(evhttp_request *request, Kind kind);
  void serve_snapshot(evhttp_request *request);
  void serve_status(evhttp_request *request);
  void serve_controls(evhttp_request *request);
  void serve_control(evhttp_request *request, const std::string &name);
  void set_controls(evhttp_request *request);
  void serve_firmware(evhttp_request *request);
  void start_focus(evhttp_request *request);

  bool allowed(evhttp_request *request, std::initializer_list<evhttp_cmd_type> methods);
  bool may_change(evhttp_request *request);
  void add_common_headers(evhttp_request *request);
  void send_json(evhttp_request *request, int code, const Json &body);
  void send_error(evhttp_request *request, int code, const std::string &message);
  void send_picture_reply(evhttp_request *request, const std::shared_ptr<const Picture> &picture);

  Held &hold(evhttp_request *request, Kind kind);
  void release(Held *held);
  void forget(Held *held);
  std::size_t watchers() const;
  void send_newest(Held &held);
  void send_event_text(Held &held, const std::string &text);
  void broadcast(const std::string &text);
  void deliver_mail();
  void tick();

  std::optional<Range> range_of(const Control &control);
  std::string camera_event(bool connected) const;

  const QuorvaApi &api_;
  const Settings &settings_;
  const bool loopback_;
  std::string expected_token_;

  event_base *base_ = nullptr;
  evhttp *http_ = nullptr;
  event *resume_event_ = nullptr;
  evconnlistener *paused_listener_ = nullptr;
  // The port really bound, which run reads back from the socket; it differs from the one in the
  // settings when that is 0 and the system chooses.
  int port_ = 0;

  std::vector<std::unique_ptr<Held>> held_;
  // Null until the first picture of a connection and again after the camera goes. It is shared, so
  // replacing it leaves alone the pictures still queued for clients.
  std::shared_ptr<const Picture> newest_;
  // When the latest pictures came, oldest first; serve_status works out the served rate from it.
  std::deque<Clock::time_point> arrivals_;
  // Counts pictures queued to streams, once per client; snapshots are not in it.
  std::uint64_t pictures_sent_ = 0;
  // The last value of each status event, for a page that opens later.
  std::map<std::string, int> last_events_;
  bool connected_ = false;
  Clock::time_point last_keep_alive_ = Clock::now();
  // Per connection to the camera; its ranges and firmware do not change while it stays.
  std::map<std::string, Range> ranges_;
  std::string firmware_;
};

// Waiting snapshots are left out, so they never take a place from a stream and do not show as
// clients in the status.
std::size_t Server::watchers() const {
  return static_cast<std::size_t>(std::count_if(
      held_.begin(), held_.end(), [](const std::unique_ptr<Held> &h) { return h->kind != Kind::Snapshot; }));
}

void Server::add_common_headers(evhttp_request *request) {
  // Headers are added to the reply being built, so this must come before the call that sends it,
  // and once per reply, as evhttp_add_header adds a second header rather than replacing the first.
  evkeyvalq *headers = evhttp_request_get_output_headers(request);
  evhttp_add_header(headers, "Cache-Control", "no-store");
  evhttp_add_header(headers, "X-Content-Type-Options", "nosniff");
  if (!settings_.allow_origin.empty()) {
    evhttp_add_header(headers, "Access-Control-Allow-Origin", settings_.allow_origin.c_str());
  }
}

void Server::send_json(evhttp_request *request, int code, const Json &body) {
  add_common_headers(request);
  evhttp_add_header(evhttp_request_get_output_headers(request), "Content-Type", "application/json");
  // A name taken from a request may come back in an error text. With the replace handler, bytes
  // that are not UTF-8 become a replacement character; by default dump would throw.
  const std::string text = body.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  evbuffer *buffer = evbuffer_new();
  evbuffer_add(buffer, text.data(), text.size());
  // The reply takes the contents out of the buffer, so the emptied buffer is freed here. The
  // request belongs to libevent from this point, so callers return without touching it again.
  evhttp_send_reply(request, code, nullptr, buffer);
  evbuffer_free(buffer);
}

// JSON for the interface scripts use, one line of text for what a browser or player opened.
void Server::send_error(evhttp_request *request, int code, const std::string &message) {
  const char *uri = evhttp_request_get_uri(request);
  // The URI is null when libevent refused the request before it had one, and the answer is then
  // plain text. Headers the caller added earlier, such as Allow or Retry-After, go out with either
  // form.
  if (uri != nullptr && std::strncmp(uri, "/api", 4) == 0) {
    send_json(request, code, Json{{"error", message}});
    return;
  }
  add_common_headers(request);
  evhttp_add_header(evhttp_request_get_output_headers(request), "Content-Type", "text/plain; charset=utf-8");
  const std::string text = message + "\n";
  evbuffer *buffer = evbuffer_new();
  evbuffer_add(buffer, text.data(), text.size());
  evhttp_send_reply(request, code, nullptr, buffer);
  evbuffer_free(buffer);
}

// True when the method is in the list. Otherwise the request has been answered with 405 and the
// caller must only return.
bool Server::allowed(evhttp_request *request, std::initializer_list<evhttp_cmd_type> methods) {
  const evhttp_cmd_type method = evhttp_request_get_command(request);
  if (std::find(methods.begin(), methods.end(), method) != methods.end()) return true;
  std::string allow;
  for (const evhttp_cmd_type m : methods) {
    allow += allow.empty() ? "" : ", ";
    // Whatever is neither GET nor HEAD is shown as POST, so a route that takes another method
    // needs a case here. GET and HEAD together give "GET, HEAD".
    allow += m == EVHTTP_REQ_GET ? "GET" : m == EVHTTP_REQ_HEAD ? "HEAD" : "POST";
  }
  evhttp_add_header(evhttp_request_get_output_headers(request), "Allow", allow.c_str());
  send_error(request, 405, "method not allowed here (allowed: " + allow + ")");
  return false;
}

// Answers the request when it may not change the camera.
bool Server::may_change(evhttp_request *request) {
  evkeyvalq *in = evhttp_request_get_input_headers(request);
  if (settings_.credentials) {
    const char *given = evhttp_find_header(in, "Authorization");
    std::string token;
    // The scheme is matched in any case, and further spaces before the token are dropped: "basic
    // YTpi" leaves "YTpi". With no header, or another scheme, the token stays empty and is
    // compared like any other.
    if (given != nullptr && strncasecmp(given, "Basic ", 6) == 0) {
      token = given + 6;
      token.erase(0, token.find_first_not_of(' '));
    }
    if (!same_secret(token, expected_token_)) {
      evhttp_add_header(evhttp_request_get_output_headers(request), "WWW-Authenticate",
                        "Basic realm=\"tarqen_cam_stream\", charset=\"UTF-8\"");
      send_error(request, 401, "changing the camera needs the password");
      return false;
    }
  } else if (!loopback_) {
    send_error(request, 403, "read-only: this server listens beyond the loopback and was started without --auth");
    return false;
  } else if (!loopback_host(evhttp_find_header(in, "Host"))) {
    // Without a password the loopback is the only guard, and a site that points its own name at
    // 127.0.0.1 could send its visitors' browsers here under that name.
    send_error(request, 403, "without --auth, changes are taken only for localhost or a loopback address");
    return false;
  }
  // A browser names the page a request comes from. One served by another site may not change the
  // camera through a visitor's browser, unless --allow-origin names it.
  if (const char *origin = evhttp_find_header(in, "Origin")) {
    const char *host = evhttp_find_header(in, "Host");
    const bool own = host != nullptr && std::string(origin) == std::string("http://") + host;
    // The whole origin is compared, scheme and port included, so a "*" in the setting would match
    // no origin here.
    if (!own && (settings_.allow_origin.empty() || settings_.allow_origin != origin)) {
      send_error(request, 403, std::string("requests from ") + origin + " may not change the camera");
      return false;
    }
  }
  return true;
}

void Server::handle(evhttp_request *request) {
  const evhttp_uri *uri = evhttp_request_get_evhttp_uri(request);
  if (uri == nullptr) {
    // libevent refused the request itself (too large, malformed) and set the status it chose.
    const int code = evhttp_request_get_response_code(request);
    // A refusal code that libevent set, such as 413, is passed on; anything below 400 is not a
    // refusal and becomes 400.
    send_error(request, code >= 400 ? code : 400,
               code == 413 ? "request too large (headers at most 8 KiB, a body at most 16 KiB)" : "bad request");
    return;
  }
  const char *path = evhttp_uri_get_path(uri);
  // An empty path counts as "/". The query goes along separately, as only "/" looks at it.
  route(request, path != nullptr && path[0] != '\0' ? path : "/", evhttp_uri_get_query(uri));
}

// Paths are matched whole, so "/stream/" is not "/stream"; only names under /api/controls/ go by
// prefix. Each branch asks allowed first, which has already replied when it returns false.
void Server::route(evhttp_request *request, const std::string &path, const char *query) {
  const evhttp_cmd_type method = evhttp_request_get_command(request);
  // The question a browser asks before it sends JSON or a password from another origin. It is
  // answered for any path under /api/ and only when an origin is allowed; otherwise OPTIONS goes
  // on to the routes below and gets 405 or 404. rfind with position 0 tests for a prefix.
  if (method == EVHTTP_REQ_OPTIONS && !settings_.allow_origin.empty() && path.rfind("/api/", 0) == 0) {
    evkeyvalq *headers = evhttp_request_get_output_headers(request);
    evhttp_add_header(headers, "Access-Control-Allow-Methods", "GET, POST");
    evhttp_add_header(headers, "Access-Control-Allow-Headers", "Content-Type, Authorization");
    add_common_headers(request);
    evhttp_send_reply(request, 204, nullptr, nullptr);
    return;
  }
  const std::string controls_prefix = "/api/controls/";
  if (path == "/") {
    // The URLs that printer hosts and dashboards are configured with: /?action=stream and
    // /?action=snapshot.
    if (query == nullptr || query[0] == '\0') {
      if (allowed(request, {EVHTTP_REQ_GET, EVHTTP_REQ_HEAD})) serve_page(request);
      return;
    }
    evkeyvalq params{};
    // Copied out of params because the text found there is freed by evhttp_clear_headers below.
    std::string action;
    if (evhttp_parse_query_str(query, &params) == 0) {
      if (const char *a = evhttp_find_header(&params, "action")) action = a;
    }
    evhttp_clear_headers(&params);
    if (action == "stream") {
      if (allowed(request, {EVHTTP_REQ_GET, EVHTTP_REQ_HEAD})) serve_stream(request, Kind::Pictures);
    } else if (action == "snapshot") {
      if (allowed(request, {EVHTTP_REQ_GET, EVHTTP_REQ_HEAD})) serve_snapshot(request);
    } else {
      send_error(request, 404, "unknown action (actions: stream, snapshot)");
    }
  } else if (path == "/stream") {
    if (allowed(request, {EVHTTP_REQ_GET, EVHTTP_REQ_HEAD})) serve_stream(request, Kind::Pictures);
  } else if (path == "/snapshot") {
    if (allowed(request, {EVHTTP_REQ_GET, EVHTTP_REQ_HEAD})) serve_snapshot(request);
  } else if (path == "/api/status") {
    if (allowed(request, {EVHTTP_REQ_GET, EVHTTP_REQ_HEAD})) serve_status(request);
  } else if (path == "/api/events") {
    if (allowed(request, {EVHTTP_REQ_GET})) serve_stream(request, Kind::Events);
  } else if (path == "/api/controls") {
    if (!allowed(request, {EVHTTP_REQ_GET, EVHTTP_REQ_HEAD, EVHTTP_REQ_POST})) return;
    if (method == EVHTTP_REQ_POST) {
      set_controls(request);
    } else {
      serve_controls(request);
    }
  } else if (path.rfind(controls_prefix, 0) == 0) {
    if (allowed(request, {EVHTTP_REQ_GET, EVHTTP_REQ_HEAD}))
      serve_control(request, path.substr(controls_prefix.size()));
  } else if (path == "/api/firmware") {
    if (allowed(request, {EVHTTP_REQ_GET, EVHTTP_REQ_HEAD})) serve_firmware(request);
  } else if (path == "/api/focus") {
    if (allowed(request, {EVHTTP_REQ_POST})) start_focus(request);
  } else {
    send_error(request, 404,
               "not found (the page is /, the stream /stream, a snapshot /snapshot, the interface /api/)");
  }
}

void Server::serve_page(evhttp_request *request) {
  add_common_headers(request);
  evkeyvalq *headers = evhttp_request_get_output_headers(request);
  evhttp_add_header(headers, "Content-Type", "text/html; charset=utf-8");
  // Everything the page needs is in it; it loads nothing from anywhere else.
  evhttp_add_header(headers, "Content-Security-Policy",
                    "default-src 'none'; img-src 'self'; connect-src 'self'; style-src 'unsafe-inline'; "
                    "script-src 'unsafe-inline'; base-uri 'none'; form-action 'none'");
  evbuffer *buffer = evbuffer_new();
  // The page is a constant that lives as long as the process, so the buffer points at it without a
  // copy and needs no cleanup function.
  evbuffer_add_reference(buffer, kPage, std::strlen(kPage), nullptr, nullptr);
  evhttp_send_reply(request, 200, nullptr, buffer);
  evbuffer_free(buffer);
}

// Keeps a request that is not answered yet and arranges for on_closed to hear when its client
// leaves. The reference stays valid until release or forget, even when other requests are added.
Held &Server::hold(evhttp_request *request, Kind kind) {
  held_.push_back(
      std::make_unique<Held>(Held{this, request, evhttp_request_get_connection(request), kind, 0, false, {}}));
  Held &h = *held_.back();
  evhttp_connection_set_closecb(h.connection, on_closed, &h);
  return h;
}

// The request was answered: the server lets go of it.
void Server::release(Held *held) {
  // The connection can live on for further requests, so the callback must go before the Held does;
  // otherwise a later close would call on_closed with a freed pointer. Callers copy the request
  // out first, as they still have to answer it.
  evhttp_connection_set_closecb(held->connection, nullptr, nullptr);
  held_.erase(
      std::find_if(held_.begin(), held_.end(), [held](const std::unique_ptr<Held> &h) { return h.get() == held; }));
}

// The client went away. libevent has already taken the request off its connection when the
// response was still open, and then leaves freeing it to the server.
void Server::forget(Held *held) {
  evhttp_request *request = held->request;
  // Read before the erase, since the request is known through the Held. With no connection left,
  // evhttp_send_reply_end sends nothing and just frees the request. When the connection is still
  // set, libevent frees the request itself, and doing it here too would free it twice.
  const bool orphaned = evhttp_request_get_connection(request) == nullptr;
  held_.erase(
      std::find_if(held_.begin(), held_.end(), [held](const std::unique_ptr<Held> &h) { return h.get() == held; }));
  if (orphaned) evhttp_send_reply_end(request);
}

// Opens a stream of pictures or events: checks the limit, sends the headers, then holds the
// request. A HEAD request gets the same headers and is not held, so it takes no place.
void Server::serve_stream(evhttp_request *request, Kind kind) {
  if (watchers() >= static_cast<std::size_t>(settings_.max_clients)) {
    evhttp_add_header(evhttp_request_get_output_headers(request), "Retry-After", "5");
    send_error(request, 503,
               "too many clients: " + std::to_string(settings_.max_clients) +
                   " streams and event streams are open, the most this server serves (--max-clients)");
    return;
  }
  add_common_headers(request);
  evkeyvalq *headers = evhttp_request_get_output_headers(request);
  if (kind == Kind::Pictures) {
    evhttp_add_header(headers, "Content-Type",
                      (std::string("multipart/x-mixed-replace;boundary=") + kBoundary).c_str());
  } else {
    evhttp_add_header(headers, "Content-Type", "text/event-stream");
  }
  evhttp_add_header(headers, "Pragma", "no-cache");
  if (evhttp_request_get_command(request) == EVHTTP_REQ_HEAD) {
    evhttp_send_reply(request, 200, nullptr, nullptr);
    return;
  }
  evhttp_send_reply_start(request, 200, nullptr);
  // The stream has no end, so only a client that stops taking what it is sent times out.
  bufferevent *connection = evhttp_connection_get_bufferevent(evhttp_request_get_connection(request));
  // No read timeout, because a watching client has nothing more to say after its request; the
  // write timeout drops one that takes nothing for ten seconds.
  bufferevent_set_timeouts(connection, nullptr, &kStalledClient);
  bufferevent_setwatermark(connection, EV_READ, 0, kStreamInput);
  Held &h = hold(request, kind);
  if (kind == Kind::Pictures) {
    // Starts with the picture at hand, so the client does not wait for the next one. With none
    // yet, nothing is sent and deliver_mail sends the first.
    send_newest(h);
    return;
  }
  // A new client is told at once what earlier ones have heard: whether the camera is there and the
  // last value of each status. The retry line asks the browser to wait 2000 ms before it connects
  // again after a break.
  std::string greeting = "retry: 2000\n\n" + camera_event(connected_);
  for (const auto &[name, value] : last_events_) {
    greeting += "event: status\ndata: " + Json{{"name", name}, {"value", value}}.dump() + "\n\n";
  }
  send_event_text(h, greeting);
}

std::string Server::camera_event(bool connected) const {
  // The blank line at the end closes the event; without it a browser would keep waiting for more
  // of it.
  return "event: camera\ndata: " + Json{{"connected", connected}}.dump() + "\n\n";
}

// Sends the newest picture to one client unless the last is still on its way, so at most one is
// queued for each and a slow client skips pictures instead of falling behind. If 7 is in flight
// while 8 and 9 arrive, on_sent sends 9 and 8 is never sent to that client. Called from
// serve_stream, deliver_mail and on_sent.
void Server::send_newest(Held &h) {
  if (h.kind != Kind::Pictures || h.in_flight || newest_ == nullptr || newest_->sequence <= h.sent) return;
  const std::shared_ptr<const Picture> picture = newest_;
  evbuffer *buffer = evbuffer_new();
  evbuffer_add_printf(buffer, "--%s\r\nContent-Type: image/jpeg\r\nContent-Length: %zu\r\n\r\n", kBoundary,
                      picture->jpeg.size());
  // Each client's buffer refers to the one shared picture; the last one sent lets it go.
  auto *keep = new std::shared_ptr<const Picture>(picture);
  if (evbuffer_add_reference(
          buffer, picture->jpeg.data(), picture->jpeg.size(),
          [](const void *, std::size_t, void *kept) { delete static_cast<std::shared_ptr<const Picture> *>(kept); },
          keep) != 0) {
    // With no reference taken, the cleanup function will not run, so the copy is deleted here. The
    // Held is still unchanged, so the next picture is tried as usual.
    delete keep;
    evbuffer_free(buffer);
    return;
  }
  evbuffer_add(buffer, "\r\n", 2);
  // Marked before the chunk is handed over; on_sent clears the flag once it has been written.
  h.in_flight = true;
  h.sent = picture->sequence;
  ++pictures_sent_;
  evhttp_send_reply_chunk_with_cb(h.request, buffer, on_sent, &h);
  evbuffer_free(buffer);
}

void Server::send_event_text(Held &h, const std::string &text) {
  evbuffer *buffer = evbuffer_new();
  evbuffer_add(buffer, text.data(), text.size());
  evhttp_send_reply_chunk(h.request, buffer);
  evbuffer_free(buffer);
}

void Server::broadcast(const std::string &text) {
  std::vector<evhttp_connection *> stalled;
  // Clients that are too far behind are only noted in this loop. Freeing a connection runs
  // on_closed, which erases from held_, and that would break the iteration.
  for (const std::unique_ptr<Held> &h : held_) {
    if (h->kind != Kind::Events) continue;
    bufferevent *connection = evhttp_connection_get_bufferevent(h->connection);
    // The length is what libevent still has to write to this client. The check comes before the
    // new text is added, so the backlog can pass the limit by one message.
    if (evbuffer_get_length(bufferevent_get_output(connection)) > kEventBacklog) {
      stalled.push_back(h->connection);
      continue;
    }
    send_event_text(*h, text);
  }
  // Each closes through on_closed, which forgets its request.
  for (evhttp_connection *connection : stalled) evhttp_connection_free(connection);
}

// Replies with one whole picture, without copying it: the buffer holds its own shared_ptr until
// the bytes are written, so newest_ may be replaced meanwhile.
void Server::send_picture_reply(evhttp_request *request, const std::shared_ptr<const Picture> &picture) {
  add_common_headers(request);
  evhttp_add_header(evhttp_request_get_output_headers(request), "Content-Type", "image/jpeg");
  evbuffer *buffer = evbuffer_new();
  auto *keep = new std::shared_ptr<const Picture>(picture);
  if (evbuffer_add_reference(
          buffer, picture->jpeg.data(), picture->jpeg.size(),
          [](const void *, std::size_t, void *kept) { delete static_cast<std::shared_ptr<const Picture> *>(kept); },
          keep) != 0) {
    delete keep;
  }
  evhttp_send_reply(request, 200, nullptr, buffer);
  evbuffer_free(buffer);
}

// Three outcomes: 503 without a camera, the newest picture at once when there is one, or a held
// request that deliver_mail answers with the first picture and tick refuses after the deadline.
void Server::serve_snapshot(evhttp_request *request) {
  if (!connected_) {
    send_error(request, 503, "the camera is not connected");
    return;
  }
  if (newest_ != nullptr) {
    send_picture_reply(request, newest_);
    return;
  }
  // Connected, and the first picture is on its way.
  hold(request, Kind::Snapshot).until = Clock::now() + kSnapshotWait;
}

void Server::serve_status(evhttp_request *request) {
  // Old arrivals are dropped against the present time here, down to none, so the rate falls to 0
  // within the window once pictures stop; deliver_mail drops them only when a picture comes.
  const Clock::time_point now = Clock::now();
  while (!arrivals_.empty() && now - arrivals_.front() > kRateWindow) arrivals_.pop_front();
  double rate = 0;
  if (arrivals_.size() >= 2) {
    const std::chrono::duration<double> span = arrivals_.back() - arrivals_.front();
    // Counts the gaps between pictures, not the pictures: 61 arrivals over 2 seconds are 60 gaps,
    // so 30 per second. Fewer than two arrivals, or no time between them, leave 0.
    if (span.count() > 0) rate = static_cast<double>(arrivals_.size() - 1) / span.count();
  }
  // Tells a page in advance what may_change will ask for: a password, nothing beyond a loopback
  // address, or that it will refuse.
  const char *controls = settings_.credentials ? "password" : loopback_ ? "open" : "read-only";
  send_json(request, 200,
            Json{{"connected", connected_},
                 {"size", std::to_string(settings_.mode.width) + "x" + std::to_string(settings_.mode.height)},
                 {"fps", settings_.mode.fps},
                 {"fps-served", std::round(rate * 100) / 100},
                 {"pictures-sent", pictures_sent_},
                 {"broken-frames", broken_frames()},
                 {"clients", watchers()},
                 {"max-clients", settings_.max_clients},
                 {"controls", controls}});
}

// Asks the camera three times for a control's range, then answers from ranges_ until deliver_mail
// clears it on a change of connection. A range with any part missing is not kept, so the next call
// asks again.
std::optional<Range> Server::range_of(const Control &control) {
  if (const auto it = ranges_.find(control.name); it != ranges_.end()) return it->second;
  const auto min = control.read(api_, QUORVA_QUERY_MINIMUM);
  const auto max = control.read(api_, QUORVA_QUERY_MAXIMUM);
  const auto def = control.read(api_, QUORVA_QUERY_DEFAULT);
  if (!min || !max || !def) return std::nullopt;
  return ranges_[control.name] = Range{*min, *max, *def};
}

// As `tarqen_cam_ctl --json list` answers.
void Server::serve_controls(evhttp_request *request) {
  if (!connected_) {
    send_error(request, 503, "the camera is not connected");
    return;
  }
  Json answer = Json::object();
  for (const Control &control : tarqen_ctl::all_controls()) {
    const auto value = control.read(api_, QUORVA_QUERY_CURRENT);
    const auto range = range_of(control);
    if (!value || !range) {
      // One control that does not answer fails the whole list, so a client never gets a partial
      // one.
      send_error(request, 502, std::string(control.name) + ": the camera did not answer");
      return;
    }
    Json entry = Json{{"value", json_value(control, *value)}};
    // The camera cannot be asked for it: the value is what this server last sent.
    if (control.write_only) entry["readable"] = false;
    entry["default"] = json_value(control, range->def);
    entry["min"] = json_value(control, range->min);
    entry["max"] = json_value(control, range->max);
    answer[control.name] = entry;
  }
  send_json(request, 200, answer);
}

// As `tarqen_cam_ctl --json get NAME` answers.
void Server::serve_control(evhttp_request *request, const std::string &name) {
  const Control *control = tarqen_ctl::find_control(name);
  if (control == nullptr) {
    send_error(request, 404, "unknown control '" + name + "' (controls: " + tarqen_ctl::control_names() + ")");
    return;
  }
  if (!connected_) {
    send_error(request, 503, "the camera is not connected");
    return;
  }
  const auto value = control->read(api_, QUORVA_QUERY_CURRENT);
  if (!value) {
    send_error(request, 502, name + ": the camera did not answer");
    return;
  }
  send_json(request, 200, Json{{control->name, json_value(*control, *value)}});
}

// A JSON object of NAME: VALUE, set in its order and answered as `tarqen_cam_ctl --json set` does.
// Everything is checked before anything is sent: a request with one bad value changes nothing.
void Server::set_controls(evhttp_request *request) {
  if (!may_change(request)) return;
  const char *type = evhttp_find_header(evhttp_request_get_input_headers(request), "Content-Type");
  // After the 16 characters must come the end or a semicolon: "application/json; charset=utf-8"
  // passes, "application/jsonp" does not. Browsers also ask with OPTIONS before they send this
  // type to another origin, and route agrees only when an origin is allowed.
  if (type == nullptr || strncasecmp(type, "application/json", 16) != 0 || (type[16] != '\0' && type[16] != ';')) {
    send_error(request, 415, "the body must be a JSON object (Content-Type: application/json)");
    return;
  }
  evbuffer *body = evhttp_request_get_input_buffer(request);
  const std::size_t length = evbuffer_get_length(body);
  std::string text(length, '\0');
  evbuffer_copyout(body, text.data(), length);
  // The false turns exceptions off: text that is not JSON gives a discarded value, tested next. An
  // empty object is refused too, as it asks for nothing.
  const Json wanted = Json::parse(text, nullptr, false);
  if (wanted.is_discarded() || !wanted.is_object() || wanted.empty()) {
    send_error(request, 400,
               "the body must be a JSON object of control names and values, such as {\"brightness\": 10}");
    return;
  }
  struct Assignment {
    const Control *control;
    std::int32_t value;
  };
  // Names and values are all resolved here before the camera is needed, so a misspelt name gets
  // 400 even while the camera is away.
  std::vector<Assignment> assignments;
  for (const auto &[name, value] : wanted.items()) {
    const Control *control = tarqen_ctl::find_control(name);
    if (control == nullptr) {
      send_error(request, 400, "unknown control '" + name + "' (controls: " + tarqen_ctl::control_names() + ")");
      return;
    }
    std::string error;
    const std::optional<std::int32_t> parsed = value_from_json(*control, value, error);
    if (!parsed) {
      send_error(request, 400, name + ": " + error);
      return;
    }
    assignments.push_back({control, *parsed});
  }
  if (!connected_) {
    send_error(request, 503, "the camera is not connected");
    return;
  }
  for (const Assignment &a : assignments) {
    // For controls without this flag the camera's range is neither asked for nor applied.
    if (!a.control->checked_range) continue;
    // This loop finishes before the first write: with one value inside its range and the next
    // outside, neither is sent.
    const std::optional<Range> range = range_of(*a.control);
    if (!range) {
      send_error(request, 502, std::string(a.control->name) + ": the camera did not report its range");
      return;
    }
    if (a.value < range->min || a.value > range->max) {
      send_error(request, 400,
                 std::string(a.control->name) + ": " + std::to_string(a.value) + " is outside " +
                     std::to_string(range->min) + ".." + std::to_string(range->max));
      return;
    }
  }
  Json answer = Json::object();
  for (const Assignment &a : assignments) {
    a.control->write(api_, a.value);
    if (a.control->write_only) {
      answer[a.control->name] = Json{{"sent", json_value(*a.control, a.value)}, {"readable", false}};
      continue;
    }
    // Read back so that the answer shows what the camera now reports, which need not be the value
    // asked for.
    const auto value = a.control->read(api_, QUORVA_QUERY_CURRENT);
    if (!value) {
      // By now this value and those before it have been sent, so unlike the refusals above, this
      // one does not mean that nothing changed.
      send_error(request, 502, std::string(a.control->name) + ": the camera did not answer");
      return;
    }
    answer[a.control->name] = json_value(*a.control, *value);
  }
  send_json(request, 200, answer);
}

void Server::serve_firmware(evhttp_request *request) {
  if (!connected_) {
    send_error(request, 503, "the camera is not connected");
    return;
  }
  // Asked for once per connection: deliver_mail empties firmware_ when the camera comes or goes,
  // and a query without an answer leaves it empty, so the next request asks again.
  if (firmware_.empty()) {
    std::uint8_t version[8] = {};
    api_.getFirmwareVersion(version);
    // The library hands out eight zero bytes when the camera does not answer.
    if (std::all_of(std::begin(version), std::end(version), [](std::uint8_t b) { return b == 0; })) {
      send_error(request, 502, "the camera did not answer the firmware query");
      return;
    }
    char hex[17] = {};
    // Each byte writes two digits and a closing zero that the next byte overwrites: byte 1 goes to
    // positions 2 and 3. Eight bytes make 16 digits, and the last zero takes the 17th place.
    for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", version[i]);
    firmware_ = hex;
  }
  send_json(request, 200, Json{{"firmware", firmware_}});
}

// The camera's answers come as status events on /api/events.
void Server::start_focus(evhttp_request *request) {
  if (!may_change(request)) return;
  if (!connected_) {
    send_error(request, 503, "the camera is not connected");
    return;
  }
  api_.startFocus();
  // 202 because the camera has only been told to start; the reply does not wait for the focus to
  // finish.
  send_json(request, 202, Json{{"focus", "started"}});
}

// Runs on the loop after wake_loop. The order matters: a change of connection comes first, because
// it clears what belonged to the old one and decides whether the picture is taken at all.
void Server::deliver_mail() {
  Mail mail = take_mail();
  if (mail.connected) {
    connected_ = *mail.connected;
    // Another camera, or another firmware, may be there after a reconnect, so both are asked for
    // afresh.
    ranges_.clear();
    firmware_.clear();
    // A snapshot must not show a picture from before the camera went. Streams stay open and go on
    // when pictures come again.
    if (!connected_) newest_.reset();
    broadcast(camera_event(connected_));
  }
  for (const StatusEvent &event : mail.events) {
    // Only the last value under each name is kept; serve_stream sends these to event clients that
    // connect later.
    last_events_[event.name] = event.value;
    broadcast("event: status\ndata: " + Json{{"name", event.name}, {"value", event.value}}.dump() + "\n\n");
  }
  // A picture that arrives together with the news that the camera has gone is dropped.
  if (mail.picture != nullptr && connected_) {
    newest_ = mail.picture;
    arrivals_.push_back(Clock::now());
    while (arrivals_.size() > 1 && arrivals_.back() - arrivals_.front() > kRateWindow) arrivals_.pop_front();
    // Collected first because release erases from held_, which must not happen while the loop goes
    // through it.
    std::vector<Held *> waiting;
    for (const std::unique_ptr<Held> &h : held_) {
      if (h->kind == Kind::Pictures) send_newest(*h);
      if (h->kind == Kind::Snapshot) waiting.push_back(h.get());
    }
    for (Held *h : waiting) {
      evhttp_request *request = h->request;
      // Let go before the reply, so that a close after it no longer reaches the Held.
      release(h);
      send_picture_reply(request, newest_);
    }
  }
}

// Runs every second: refuses snapshots past their deadline and, every 15 seconds, sends event
// clients a sign of life. Expired ones are collected first, since release changes held_.
void Server::tick() {
  const Clock::time_point now = Clock::now();
  std::vector<Held *> expired;
  for (const std::unique_ptr<Held> &h : held_) {
    if (h->kind == Kind::Snapshot && now >= h->until) expired.push_back(h.get());
  }
  for (Held *h : expired) {
    evhttp_request *request = h->request;
    release(h);
    send_error(request, 503, "no picture came from the camera in time");
  }
  if (now - last_keep_alive_ >= kEventKeepAlive) {
    last_keep_alive_ = now;
    // A comment line: keeps proxies from closing an idle event stream and finds clients that left.
    broadcast(":\n\n");
  }
}

// Sets the loop up, runs it until SIGINT or SIGTERM and takes it down again. Returns 0 after a
// clean stop, and 1 when the port cannot be bound or stop_camera does not report the camera given
// back. A failed bind returns before the camera is touched.
int Server::run() {
  // libevent must know about threads before the loop exists: the camera's threads wake it.
  evthread_use_pthreads();
  base_ = event_base_new();
  http_ = evhttp_new(base_);
  evhttp_set_timeout(http_, kRequestTimeoutSeconds);
  evhttp_set_max_headers_size(http_, kMaxHeaders);
  evhttp_set_max_body_size(http_, kMaxBody);
  evhttp_set_allowed_methods(http_, EVHTTP_REQ_GET | EVHTTP_REQ_HEAD | EVHTTP_REQ_POST | EVHTTP_REQ_OPTIONS);
  evhttp_set_gencb(http_, on_request, this);

  evhttp_bound_socket *socket =
      evhttp_bind_socket_with_handle(http_, settings_.address.c_str(), static_cast<ev_uint16_t>(settings_.port));
  if (socket == nullptr) {
    std::fprintf(stderr, "%s: cannot listen on %s: %s\n", kProgram,
                 listen_url(settings_.address, settings_.port).c_str(), std::strerror(errno));
    evhttp_free(http_);
    event_base_free(base_);
    return 1;
  }
  sockaddr_storage bound{};
  socklen_t bound_length = sizeof bound;
  // Asks the socket for its port, since with port 0 in the settings the system picks one and the
  // printed URL must show it.
  getsockname(evhttp_bound_socket_get_fd(socket), reinterpret_cast<sockaddr *>(&bound), &bound_length);
  port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6 *>(&bound)->sin6_port
                                            : reinterpret_cast<sockaddr_in *>(&bound)->sin_port);
  resume_event_ = evtimer_new(base_, on_resume, this);
  evconnlistener_set_error_cb(evhttp_bound_socket_get_listener(socket), on_accept_error);

  // Has no descriptor and is never added to the loop: it runs only when wake_loop activates it. It
  // is stored before the camera starts, so that the first wake is not lost.
  event *mail = event_new(base_, -1, 0, on_mail, this);
  mail_event.store(mail);
  // EV_PERSIST makes the timer repeat; without it tick would run once.
  event *ticker = event_new(base_, -1, EV_PERSIST, on_tick, this);
  const timeval second{1, 0};
  event_add(ticker, &second);
  event *interrupt = evsignal_new(base_, SIGINT, on_signal, this);
  event *terminate = evsignal_new(base_, SIGTERM, on_signal, this);
  event_add(interrupt, nullptr);
  event_add(terminate, nullptr);

  const std::string url = listen_url(settings_.address, port_);
  std::printf("%s: serving %s (stream %sstream, snapshot %ssnapshot)\n", kProgram, url.c_str(), url.c_str(),
              url.c_str());
  if (settings_.credentials) {
    std::printf("%s: changing a control needs the password given with --auth\n", kProgram);
  } else if (loopback_) {
    std::printf("%s: controls can be changed by anyone who reaches the loopback address\n", kProgram);
  } else {
    std::printf("%s: read-only: changing a control beyond the loopback needs --auth\n", kProgram);
  }
  // When output goes to a file or pipe it is buffered, and the URL would not show while the server
  // runs.
  std::fflush(stdout);

  start_camera(api_, settings_.mode, wake_loop, settings_.verbose);
  // Blocks here until on_signal breaks the loop.
  event_base_dispatch(base_);

  // The camera first: once it is given back, none of its threads can wake the loop any more.
  const bool released = stop_camera(api_);
  // evhttp_free closes the open connections, which would call on_closed with Held objects that
  // held_.clear() has deleted, so the callbacks are taken off first.
  for (const std::unique_ptr<Held> &h : held_) evhttp_connection_set_closecb(h->connection, nullptr, nullptr);
  held_.clear();
  evhttp_free(http_);
  event_free(interrupt);
  event_free(terminate);
  event_free(ticker);
  event_free(resume_event_);
  // If the camera was not given back, its threads may still call wake_loop, so the event and the
  // loop it belongs to are left in place until the process ends.
  if (released) {
    mail_event.store(nullptr);
    event_free(mail);
    event_base_free(base_);
  }
  return released ? 0 : 1;
}

}  // namespace

// Prepares the process, then blocks in Server::run and returns its result as the exit status. Both
// arguments must stay valid until it returns.
int serve(const QuorvaApi &api, const Settings &settings) {
  // A client that closes its end mid-write must not end the process.
  signal(SIGPIPE, SIG_IGN);
  // Many watchers and the connections that come and go around them need descriptors.
  rlimit files{};
  // Raises the soft limit to the hard one, which needs no privileges: 1024 under a hard limit of
  // 4096 becomes 4096. If either call fails, the server runs with the limit it has.
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  Server server(api, settings);
  return server.run();
}

}  // namespace tarqen_stream
