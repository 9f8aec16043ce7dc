// The server's insides, shared by the files that each hold one concern of it: server.cpp the loop,
// the held requests and the camera's mail; routes.cpp the table of paths; replies.cpp the common
// headers and the error and JSON replies; access.cpp who may change the camera; control_api.cpp the
// JSON control interface; pictures.cpp the MJPEG stream and snapshots; events.cpp the server-sent
// events. Everything runs on the HTTP loop's thread, but for the camera's waker and the jobs of the
// control worker (control_worker.h), which touch only the camera and their ControlCache.
#pragma once

#include <event2/buffer.h>
#include <event2/http.h>
#include <event2/listener.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "camera.h"
#include "control_worker.h"
#include "controls.h"
#include "listeners.h"
#include "password_limiter.h"
#include "server.h"

namespace tarqen_stream {

using Clock = std::chrono::steady_clock;
// Keys in the order they are added, as tarqen_cam_ctl's --json answers have them.
using Json = nlohmann::ordered_json;

// What a request holds open: a stream, an event stream, or a snapshot waiting for the first picture.
enum class Kind { Pictures, Events, Snapshot };

class Server;

// A body on its way out, freed at the end of the scope (libevent has taken what it sends by then).
using Buffer = std::unique_ptr<evbuffer, void (*)(evbuffer *)>;
// Nothing when libevent could not make one.
Buffer new_buffer();
// The answer when the server has no memory left to make it: libevent's own short error page, or
// the connection closed when even that cannot be made.
void send_out_of_memory(evhttp_request *request);
// Adds the headers to the answer, false when libevent refused one: it does so only out of memory or
// for a value with a line break, and an answer without its Content-Type or its security headers must
// not go out as it stands, so the caller sends send_out_of_memory's answer instead.
bool add_headers(evhttp_request *request, std::initializer_list<std::pair<const char *, const char *>> headers);

// A request the server answers later or for as long as its client stays.
struct Held {
  Server *server = nullptr;
  evhttp_request *request = nullptr;
  evhttp_connection *connection = nullptr;
  Kind kind = Kind::Pictures;
  std::uint64_t sent = 0;   // the camera's last picture sent
  bool in_flight = false;   // a picture is still on its way to the client
  Clock::time_point until;  // a snapshot's deadline
  // For the client list of /api/status.
  std::string address;
  std::chrono::system_clock::time_point since;
  std::uint64_t pictures = 0;  // parts sent, no-signal ones included
  std::uint64_t skipped = 0;   // the camera's pictures that came while this client was still busy
};

struct Range {
  std::int32_t min, max, def;
};

// What the control worker's jobs keep between requests: the ranges and the firmware, which do not
// change while the camera stays. Only the worker's thread reads or writes it, but for
// `connection`, which the loop moves on when the camera leaves or returns.
struct ControlCache {
  std::atomic<std::uint64_t> connection{0};
  std::uint64_t cached_for = 0;
  std::map<std::string, Range> ranges;
  std::string firmware;
  // Forgets what belonged to an earlier connection.
  void refresh();
};

// A handler answers a request for its path. `tail` is what follows the path of a route that names
// a family of paths (the NAME of /api/controls/NAME); empty otherwise.
using Handler = void (Server::*)(evhttp_request *request, const std::string &tail);

// One path the server answers, and how --help and the not-found answer name it.
struct Route {
  const char *path;
  // For "/": the ?action= value this row answers (the URLs printer hosts and dashboards are
  // configured with); nullptr for a path of its own.
  const char *action;
  // Set for a family of paths under `path`: how --help names the part that follows.
  const char *tail;
  int methods;  // EVHTTP_REQ_* bits
  Handler handler;
  const char *help;
};

class Server {
 public:
  Server(const QuorvaApi &api, const Settings &settings);

  int run();

  // The paths the server answers, in the order --help lists them.
  static const std::vector<Route> &routes();

 private:
  static void on_request(evhttp_request *request, void *self) { static_cast<Server *>(self)->handle(request); }
  static void on_mail(evutil_socket_t, short, void *self) { static_cast<Server *>(self)->deliver_mail(); }
  static void on_tick(evutil_socket_t, short, void *self) { static_cast<Server *>(self)->tick(); }
  static void on_signal(evutil_socket_t, short, void *self);
  static void on_closed(evhttp_connection *, void *held);
  static void on_sent(evhttp_connection *, void *held);
  static void on_accept_error(evconnlistener *listener, void *self);
  static void on_resume(evutil_socket_t, short, void *self);

  // routes.cpp
  void handle(evhttp_request *request);
  void route(evhttp_request *request, const std::string &path, const char *query);
  void dispatch(evhttp_request *request, const Route &route, const std::string &tail);

  // The handlers, one per path.
  void serve_page(evhttp_request *request, const std::string &);
  void serve_status(evhttp_request *request, const std::string &);
  void serve_pictures(evhttp_request *request, const std::string &);
  void serve_snapshot(evhttp_request *request, const std::string &);
  void serve_events(evhttp_request *request, const std::string &);
  void serve_controls(evhttp_request *request, const std::string &);
  void serve_control(evhttp_request *request, const std::string &name);
  void serve_firmware(evhttp_request *request, const std::string &);
  void start_focus(evhttp_request *request, const std::string &);
  void serve_favicon(evhttp_request *request, const std::string &);

  // replies.cpp
  bool allowed(evhttp_request *request, int methods);
  bool add_common_headers(evhttp_request *request);
  void send_json(evhttp_request *request, int code, const Json &body);
  void send_error(evhttp_request *request, int code, const std::string &message);
  // "the camera is not connected", with when to ask again.
  void send_not_connected(evhttp_request *request);

  // access.cpp
  bool may_change(evhttp_request *request);
  bool answer_preflight(evhttp_request *request, const std::string &path);

  // control_api.cpp
  void read_controls(evhttp_request *request);
  void set_controls(evhttp_request *request);

  // pictures.cpp
  void send_newest(Held &held);
  void send_part(Held &held, const std::shared_ptr<const Picture> &picture, bool online, std::int64_t captured_us);
  // While the camera is away: the no-signal picture to every stream client that is not busy.
  void send_no_signal();
  void send_picture_reply(evhttp_request *request, const std::shared_ptr<const Picture> &picture);
  void take_picture(const std::shared_ptr<const Picture> &picture);
  void expire_snapshots(Clock::time_point now);

  // events.cpp
  std::string camera_event(bool connected) const;
  void send_event_text(Held &held, const std::string &text);
  void broadcast(const std::string &text);
  void take_status(const tarqen_session::Event &event);
  void keep_events_alive(Clock::time_point now);

  // server.cpp
  bool start_endless(evhttp_request *request, const char *content_type);
  Held &hold(evhttp_request *request, Kind kind);
  void release(Held *held);
  void forget(Held *held);
  std::size_t watchers() const;
  Json client_list() const;
  void deliver_mail();
  void free_loop(const std::vector<event *> &events);
  void tick();
  bool open_listeners();
  // A control request is stuck in the camera at the end: stops the stream, waits a little for the
  // library and ends the process.
  [[noreturn]] void abandon();

  const QuorvaApi &api_;
  const Settings &settings_;
  Camera camera_;
  // Every listener is on a loopback address.
  bool loopback_ = false;
  std::string expected_token_;
  PasswordLimiter limiter_;

  event_base *base_ = nullptr;
  evhttp *http_ = nullptr;
  event *resume_event_ = nullptr;
  evconnlistener *paused_listener_ = nullptr;
  std::vector<ListenSocket> listeners_;
  std::unique_ptr<ControlWorker> controls_;
  std::shared_ptr<ControlCache> cache_ = std::make_shared<ControlCache>();

  std::vector<std::unique_ptr<Held>> held_;
  std::shared_ptr<const Picture> newest_;
  // Made once, at the stream's size.
  std::shared_ptr<const Picture> no_signal_;
  std::deque<Clock::time_point> arrivals_;
  std::uint64_t pictures_sent_ = 0;
  // The last value of each status event, for a page that opens later.
  std::map<std::string, int> last_events_;
  bool connected_ = false;
  Clock::time_point last_keep_alive_ = Clock::now();
};

bool is_loopback(const std::string &address);
std::string base64(const std::string &in);

}  // namespace tarqen_stream
