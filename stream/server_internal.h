// The server's insides, shared by the files that each hold one concern of it: server.cpp the loop,
// the held requests and the camera's mail; routes.cpp the table of paths; replies.cpp the common
// headers and the error and JSON replies; access.cpp who may change the camera; control_api.cpp the
// JSON control interface; pictures.cpp the MJPEG stream and snapshots; events.cpp the server-sent
// events. Everything runs on the HTTP loop's thread; only the camera's waker comes from elsewhere.
#pragma once

#include <event2/http.h>
#include <event2/listener.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "camera.h"
#include "controls.h"
#include "server.h"

namespace tarqen_stream {

using Clock = std::chrono::steady_clock;
// Keys in the order they are added, as tarqen_cam_ctl's --json answers have them.
using Json = nlohmann::ordered_json;

// What a request holds open: a stream, an event stream, or a snapshot waiting for the first picture.
enum class Kind { Pictures, Events, Snapshot };

class Server;

// A request the server answers later or for as long as its client stays.
struct Held {
  Server *server;
  evhttp_request *request;
  evhttp_connection *connection;
  Kind kind;
  std::uint64_t sent = 0;   // the last picture sent
  bool in_flight = false;   // a picture is still on its way to the client
  Clock::time_point until;  // a snapshot's deadline
};

struct Range {
  std::int32_t min, max, def;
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

  // replies.cpp
  bool allowed(evhttp_request *request, int methods);
  void add_common_headers(evhttp_request *request);
  void send_json(evhttp_request *request, int code, const Json &body);
  void send_error(evhttp_request *request, int code, const std::string &message);

  // access.cpp
  bool may_change(evhttp_request *request);
  bool answer_preflight(evhttp_request *request, const std::string &path);

  // control_api.cpp
  void read_controls(evhttp_request *request);
  void set_controls(evhttp_request *request);
  std::optional<Range> range_of(const tarqen_ctl::Control &control);

  // pictures.cpp
  void send_newest(Held &held);
  void send_picture_reply(evhttp_request *request, const std::shared_ptr<const Picture> &picture);
  void take_picture(const std::shared_ptr<const Picture> &picture);
  void expire_snapshots(Clock::time_point now);

  // events.cpp
  std::string camera_event(bool connected) const;
  void send_event_text(Held &held, const std::string &text);
  void broadcast(const std::string &text);
  void take_status(const StatusEvent &event);
  void keep_events_alive(Clock::time_point now);

  // server.cpp
  bool start_endless(evhttp_request *request, const char *content_type);
  Held &hold(evhttp_request *request, Kind kind);
  void release(Held *held);
  void forget(Held *held);
  std::size_t watchers() const;
  void deliver_mail();
  void tick();

  const QuorvaApi &api_;
  const Settings &settings_;
  const bool loopback_;
  std::string expected_token_;

  event_base *base_ = nullptr;
  evhttp *http_ = nullptr;
  event *resume_event_ = nullptr;
  evconnlistener *paused_listener_ = nullptr;
  int port_ = 0;

  std::vector<std::unique_ptr<Held>> held_;
  std::shared_ptr<const Picture> newest_;
  std::deque<Clock::time_point> arrivals_;
  std::uint64_t pictures_sent_ = 0;
  // The last value of each status event, for a page that opens later.
  std::map<std::string, int> last_events_;
  bool connected_ = false;
  Clock::time_point last_keep_alive_ = Clock::now();
  // Per connection to the camera; its ranges and firmware do not change while it stays.
  std::map<std::string, Range> ranges_;
  std::string firmware_;
};

// For the start line and the refusal to listen.
std::string listen_url(const std::string &address, int port);
bool is_loopback(const std::string &address);
std::string base64(const std::string &in);

}  // namespace tarqen_stream
