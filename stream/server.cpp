#include "server.h"

#include <arpa/inet.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <event2/listener.h>
#include <event2/thread.h>
#include <malloc.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "no_signal.h"
#include "page.h"
#include "server_internal.h"

namespace tarqen_stream {
namespace {

using namespace std::chrono_literals;

constexpr const char *kProgram = "tarqen_cam_stream";
// A control request still in the camera when the server is told to stop gets this long to end;
// then, and after as long again for the library to stop the stream, it is abandoned.
constexpr auto kControlGrace = 500ms;
constexpr auto kAbandonRelease = 1500ms;
constexpr std::uint32_t kAbandonSliceMs = 50;
// A request's line, headers and body must each arrive within this long of the last byte; an idle
// keep-alive connection is closed after it too.
constexpr int kRequestTimeoutSeconds = 10;
// A stream or event stream that takes none of what is waiting for this long is dropped.
constexpr timeval kStalledClient{10, 0};
constexpr ev_ssize_t kMaxHeaders = 8192;
constexpr ev_ssize_t kMaxBody = 16384;
// Whatever a stream client sends after its request is not read beyond this.
constexpr std::size_t kStreamInput = 4096;
// The window over which the served frame rate is counted.
constexpr auto kRateWindow = 2s;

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

// ISO 8601, in UTC.
std::string utc_text(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace

Server::Server(const QuorvaApi &api, const Settings &settings) : api_(api), settings_(settings), camera_(api) {
  if (settings_.credentials) expected_token_ = base64(*settings_.credentials);
}

void Server::on_signal(evutil_socket_t, short, void *self) { event_base_loopbreak(static_cast<Server *>(self)->base_); }

void Server::on_closed(evhttp_connection *, void *held) {
  Held *h = static_cast<Held *>(held);
  h->server->forget(h);
}

// Out of descriptors: accepting again at once would only fail again, so wait a little.
void Server::on_accept_error(evconnlistener *listener, void *self) {
  Server *server = static_cast<Server *>(self);
  evconnlistener_disable(listener);
  server->paused_listener_ = listener;
  const timeval pause{0, 100000};
  event_add(server->resume_event_, &pause);
}

void Server::on_resume(evutil_socket_t, short, void *self) {
  Server *server = static_cast<Server *>(self);
  if (server->paused_listener_ != nullptr) evconnlistener_enable(server->paused_listener_);
  server->paused_listener_ = nullptr;
}

// Waiting snapshots are left out, so they never take a place from a stream and do not show as
// clients in the status.
std::size_t Server::watchers() const {
  return static_cast<std::size_t>(std::count_if(
      held_.begin(), held_.end(), [](const std::unique_ptr<Held> &h) { return h->kind != Kind::Snapshot; }));
}

void Server::serve_page(evhttp_request *request, const std::string &) {
  // Everything the page needs is in it; it loads nothing from anywhere else.
  const bool headed =
      add_common_headers(request) && add_headers(request, {{"Content-Type", "text/html; charset=utf-8"},
                                                           {"Content-Security-Policy",
                                                            "default-src 'none'; img-src 'self'; connect-src 'self'; "
                                                            "style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
                                                            "base-uri 'none'; form-action 'none'"}});
  const Buffer buffer = new_buffer();
  if (!headed || buffer == nullptr ||
      evbuffer_add_reference(buffer.get(), kPage, std::strlen(kPage), nullptr, nullptr) != 0) {
    send_out_of_memory(request);
    return;
  }
  evhttp_send_reply(request, 200, nullptr, buffer.get());
}

// A camera's lens, drawn; browsers ask for /favicon.ico whatever the page says.
void Server::serve_favicon(evhttp_request *request, const std::string &) {
  static const char kIcon[] =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 32 32\">"
      "<rect x=\"2\" y=\"8\" width=\"28\" height=\"19\" rx=\"3\" fill=\"#2b2e31\"/>"
      "<rect x=\"11\" y=\"5\" width=\"10\" height=\"5\" rx=\"1\" fill=\"#2b2e31\"/>"
      "<circle cx=\"16\" cy=\"17.5\" r=\"7\" fill=\"#7fd17f\"/><circle cx=\"16\" cy=\"17.5\" r=\"3.5\" "
      "fill=\"#1d1f21\"/></svg>";
  const bool headed = add_common_headers(request) && add_headers(request, {{"Content-Type", "image/svg+xml"}});
  const Buffer buffer = new_buffer();
  if (!headed || buffer == nullptr ||
      evbuffer_add_reference(buffer.get(), kIcon, sizeof kIcon - 1, nullptr, nullptr) != 0) {
    send_out_of_memory(request);
    return;
  }
  evhttp_send_reply(request, 200, nullptr, buffer.get());
}

void Server::serve_status(evhttp_request *request, const std::string &) {
  const Clock::time_point now = Clock::now();
  while (!arrivals_.empty() && now - arrivals_.front() > kRateWindow) arrivals_.pop_front();
  double rate = 0;
  if (arrivals_.size() >= 2) {
    const std::chrono::duration<double> span = arrivals_.back() - arrivals_.front();
    if (span.count() > 0) rate = static_cast<double>(arrivals_.size() - 1) / span.count();
  }
  const char *controls = settings_.credentials ? "password" : loopback_ ? "open" : "read-only";
  send_json(request, 200,
            Json{{"connected", connected_},
                 {"size", std::to_string(settings_.mode.width) + "x" + std::to_string(settings_.mode.height)},
                 {"fps", settings_.mode.fps},
                 {"fps-served", std::round(rate * 100) / 100},
                 {"pictures-sent", pictures_sent_},
                 {"broken-frames", camera_.broken_frames()},
                 {"clients", watchers()},
                 {"max-clients", settings_.max_clients},
                 {"controls", controls},
                 {"client-list", client_list()}});
}

// Who watches, for someone wondering what uses the board's bandwidth; nothing a client sent is in it.
Json Server::client_list() const {
  Json list = Json::array();
  for (const std::unique_ptr<Held> &h : held_) {
    if (h->kind == Kind::Snapshot) continue;
    Json client = {{"address", h->address},
                   {"kind", h->kind == Kind::Pictures ? "stream" : "events"},
                   {"since", utc_text(h->since)}};
    if (h->kind == Kind::Pictures) {
      client["pictures-sent"] = h->pictures;
      client["pictures-skipped"] = h->skipped;
    }
    list.push_back(client);
  }
  return list;
}

Held &Server::hold(evhttp_request *request, Kind kind) {
  auto held = std::make_unique<Held>();
  held->server = this;
  held->request = request;
  held->connection = evhttp_request_get_connection(request);
  held->kind = kind;
  held_.push_back(std::move(held));
  Held &h = *held_.back();
  char *address = nullptr;
  ev_uint16_t port = 0;
  evhttp_connection_get_peer(h.connection, &address, &port);
  h.address = address != nullptr ? address : "";
  h.since = std::chrono::system_clock::now();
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

// Opens a response that has no end (a stream, an event stream). False when the request was answered
// here already: too many clients, or HEAD.
bool Server::start_endless(evhttp_request *request, const char *content_type) {
  if (watchers() >= static_cast<std::size_t>(settings_.max_clients)) {
    if (!add_headers(request, {{"Retry-After", "5"}})) {
      send_out_of_memory(request);
      return false;
    }
    send_error(request, 503,
               "too many clients: " + std::to_string(settings_.max_clients) +
                   " streams and event streams are open, the most this server serves (--max-clients)");
    return false;
  }
  if (!add_common_headers(request) || !add_headers(request, {{"Content-Type", content_type}, {"Pragma", "no-cache"}})) {
    send_out_of_memory(request);
    return false;
  }
  if (evhttp_request_get_command(request) == EVHTTP_REQ_HEAD) {
    evhttp_send_reply(request, 200, nullptr, nullptr);
    return false;
  }
  evhttp_send_reply_start(request, 200, nullptr);
  // The stream has no end, so only a client that stops taking what it is sent times out.
  bufferevent *connection = evhttp_connection_get_bufferevent(evhttp_request_get_connection(request));
  bufferevent_set_timeouts(connection, nullptr, &kStalledClient);
  bufferevent_setwatermark(connection, EV_READ, 0, kStreamInput);
  return true;
}

void Server::deliver_mail() {
  Mail mail = camera_.take_mail();
  if (mail.connected) {
    connected_ = *mail.connected;
    cache_->connection.fetch_add(1);
    if (!connected_) newest_.reset();
    broadcast(camera_event(connected_));
    if (!connected_) send_no_signal();
  }
  for (const tarqen_session::Event &event : mail.events) take_status(event);
  if (mail.picture != nullptr && connected_) {
    arrivals_.push_back(Clock::now());
    while (arrivals_.size() > 1 && arrivals_.back() - arrivals_.front() > kRateWindow) arrivals_.pop_front();
    take_picture(mail.picture);
  }
}

void Server::tick() {
  const Clock::time_point now = Clock::now();
  expire_snapshots(now);
  keep_events_alive(now);
  if (!connected_) send_no_signal();
}

// The sockets systemd passed, else the unix socket or the address of the settings.
bool Server::open_listeners() {
  std::string error;
  listeners_ = passed_sockets(error);
  if (!error.empty()) {
    std::fprintf(stderr, "%s: %s\n", kProgram, error.c_str());
    return false;
  }
  if (listeners_.empty()) {
    const std::optional<ListenSocket> socket = settings_.unix_path.empty()
                                                   ? listen_tcp(settings_.address, settings_.port, error)
                                                   : listen_unix(settings_.unix_path, settings_.unix_mode, error);
    if (!socket) {
      const std::string where =
          settings_.unix_path.empty() ? listen_url(settings_.address, settings_.port) : "unix:" + settings_.unix_path;
      std::fprintf(stderr, "%s: cannot listen on %s: %s\n", kProgram, where.c_str(), error.c_str());
      return false;
    }
    listeners_.push_back(*socket);
  }
  loopback_ = true;
  for (const ListenSocket &socket : listeners_) {
    evhttp_bound_socket *bound = evhttp_accept_socket_with_handle(http_, socket.fd);
    if (bound == nullptr) {
      std::fprintf(stderr, "%s: cannot serve %s\n", kProgram, socket.name.c_str());
      return false;
    }
    evconnlistener_set_error_cb(evhttp_bound_socket_get_listener(bound), on_accept_error);
    loopback_ = loopback_ && socket.loopback;
  }
  return true;
}

void Server::abandon() {
  std::fprintf(stderr,
               "%s: a control request the camera never answered was abandoned; the camera's handle stays with it "
               "until the process ends\n",
               kProgram);
  api_.stopStreamming();
  const Clock::time_point until = Clock::now() + kAbandonRelease;
  while (!quorva_waitStreammingEnded(kAbandonSliceMs) && Camera::streaming() && Clock::now() < until) {}
  quorva_waitStreammingEnded(kAbandonSliceMs);
  for (const ListenSocket &socket : listeners_) {
    if (!socket.made_path.empty()) unlink(socket.made_path.c_str());
  }
  std::fflush(stdout);
  // No exit handlers: the library's would wait for the stuck request again.
  _exit(1);
}

int Server::run() {
  // libevent must know about threads before the loop exists: the camera's threads wake it.
  if (evthread_use_pthreads() != 0 || (base_ = event_base_new()) == nullptr || (http_ = evhttp_new(base_)) == nullptr ||
      (resume_event_ = evtimer_new(base_, on_resume, this)) == nullptr) {
    std::fprintf(stderr, "%s: cannot set up the HTTP server (out of memory)\n", kProgram);
    free_loop({});
    return 1;
  }
  evhttp_set_timeout(http_, kRequestTimeoutSeconds);
  evhttp_set_max_headers_size(http_, kMaxHeaders);
  evhttp_set_max_body_size(http_, kMaxBody);
  evhttp_set_allowed_methods(http_, EVHTTP_REQ_GET | EVHTTP_REQ_HEAD | EVHTTP_REQ_POST | EVHTTP_REQ_OPTIONS);
  evhttp_set_gencb(http_, on_request, this);

  if (!open_listeners()) {
    free_loop({});
    return 1;
  }
  controls_ = std::make_unique<ControlWorker>(
      base_, settings_.control_timeout,
      [this](evhttp_request *request, const Answer &answer) { send_json(request, answer.code, answer.body); });
  auto no_signal = std::make_shared<Picture>();
  no_signal->jpeg = no_signal_jpeg(settings_.mode.width, settings_.mode.height);
  if (!no_signal->jpeg.empty()) no_signal_ = no_signal;

  event *mail = event_new(base_, -1, 0, on_mail, this);
  event *ticker = event_new(base_, -1, EV_PERSIST, on_tick, this);
  const timeval second{1, 0};
  bool ready = mail != nullptr && ticker != nullptr && event_add(ticker, &second) == 0;
  // SIGHUP: the terminal or the ssh session the server was started from closed.
  std::vector<event *> quit_signals;
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    event *quit = evsignal_new(base_, signal_number, on_signal, this);
    if (quit != nullptr) quit_signals.push_back(quit);
    ready = ready && quit != nullptr && event_add(quit, nullptr) == 0;
  }
  if (!ready) {
    std::fprintf(stderr, "%s: cannot set up the HTTP server's events (out of memory)\n", kProgram);
    controls_.reset();
    quit_signals.insert(quit_signals.end(), {mail, ticker});
    free_loop(quit_signals);
    return 1;
  }
  mail_event.store(mail);

  for (const ListenSocket &socket : listeners_) {
    const std::string &url = socket.name;
    if (url.rfind("http", 0) == 0) {
      std::printf("%s: serving %s (stream %sstream, snapshot %ssnapshot)\n", kProgram, url.c_str(), url.c_str(),
                  url.c_str());
    } else {
      std::printf("%s: serving %s\n", kProgram, url.c_str());
    }
  }
  if (settings_.credentials) {
    std::printf("%s: changing a control needs the password given with --auth\n", kProgram);
  } else if (loopback_) {
    std::printf("%s: controls can be changed by anyone who reaches the loopback address\n", kProgram);
  } else {
    std::printf("%s: read-only: changing a control beyond the loopback needs --auth\n", kProgram);
  }
  std::fflush(stdout);

  camera_.start(settings_.mode, wake_loop, settings_.verbose);
  const bool served = event_base_dispatch(base_) != -1;
  if (!served) std::fprintf(stderr, "%s: the HTTP loop failed\n", kProgram);

  if (!controls_->settle(kControlGrace)) abandon();
  // The camera first: once it is given back, none of its threads can wake the loop any more.
  const bool released = camera_.stop();
  controls_.reset();
  for (const std::unique_ptr<Held> &h : held_) evhttp_connection_set_closecb(h->connection, nullptr, nullptr);
  held_.clear();
  evhttp_free(http_);
  for (const ListenSocket &socket : listeners_) {
    if (!socket.made_path.empty()) unlink(socket.made_path.c_str());
  }
  for (event *e : quit_signals) event_free(e);
  event_free(ticker);
  event_free(resume_event_);
  if (released) {
    mail_event.store(nullptr);
    event_free(mail);
    event_base_free(base_);
  }
  return released && served ? 0 : 1;
}

// Before the camera is started, whatever part of the loop was made.
void Server::free_loop(const std::vector<event *> &events) {
  for (event *e : events) {
    if (e != nullptr) event_free(e);
  }
  if (resume_event_ != nullptr) event_free(resume_event_);
  if (http_ != nullptr) evhttp_free(http_);
  for (const ListenSocket &socket : listeners_) {
    if (!socket.made_path.empty()) unlink(socket.made_path.c_str());
  }
  if (base_ != nullptr) event_base_free(base_);
}

int serve(const QuorvaApi &api, const Settings &settings) {
  // A client that closes its end mid-write must not end the process.
  signal(SIGPIPE, SIG_IGN);
  // The no-signal picture is made from buffers of megabytes, freed at once. Freeing them would
  // make glibc raise its threshold for serving allocations from mmap to their size, and serve
  // libuvc's frame buffers from the heap from then on: 1.7 MB more resident for good.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // Many watchers and the connections that come and go around them need descriptors.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
  Server server(api, settings);
  return server.run();
}

}  // namespace tarqen_stream
