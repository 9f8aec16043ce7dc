// The server-sent events of /api/events: the camera's coming and going and its status events, each
// client greeted with the state as it is now.
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/http.h>

#include "server_internal.h"

namespace tarqen_stream {
namespace {

using namespace std::chrono_literals;

// Events are small; a client this far behind has stopped reading.
constexpr std::size_t kEventBacklog = 64 * 1024;
constexpr auto kEventKeepAlive = 15s;

std::string status_event(const std::string &name, int value) {
  return "event: status\ndata: " + Json{{"name", name}, {"value", value}}.dump() + "\n\n";
}

}  // namespace

void Server::serve_events(evhttp_request *request, const std::string &) {
  if (!start_endless(request, "text/event-stream")) return;
  Held &h = hold(request, Kind::Events);
  std::string greeting = "retry: 2000\n\n" + camera_event(connected_);
  for (const auto &[name, value] : last_events_) greeting += status_event(name, value);
  send_event_text(h, greeting);
}

std::string Server::camera_event(bool connected) const {
  return "event: camera\ndata: " + Json{{"connected", connected}}.dump() + "\n\n";
}

void Server::send_event_text(Held &h, const std::string &text) {
  const Buffer buffer = new_buffer();
  if (buffer == nullptr || evbuffer_add(buffer.get(), text.data(), text.size()) != 0) {
    // An event stream that missed an event would show a wrong state from then on. Closed, the
    // browser opens it again and is greeted with the state as it is.
    evhttp_connection_free(h.connection);
    return;
  }
  evhttp_send_reply_chunk(h.request, buffer.get());
}

void Server::broadcast(const std::string &text) {
  std::vector<evhttp_connection *> stalled;
  for (const std::unique_ptr<Held> &h : held_) {
    if (h->kind != Kind::Events) continue;
    bufferevent *connection = evhttp_connection_get_bufferevent(h->connection);
    if (evbuffer_get_length(bufferevent_get_output(connection)) > kEventBacklog) {
      stalled.push_back(h->connection);
      continue;
    }
    send_event_text(*h, text);
  }
  // Each closes through on_closed, which forgets its request.
  for (evhttp_connection *connection : stalled) evhttp_connection_free(connection);
}

void Server::take_status(const tarqen_session::Event &event) {
  last_events_[event.name] = event.value;
  broadcast(status_event(event.name, event.value));
}

void Server::keep_events_alive(Clock::time_point now) {
  if (now - last_keep_alive_ < kEventKeepAlive) return;
  last_keep_alive_ = now;
  // A comment line: keeps proxies from closing an idle event stream and finds clients that left.
  broadcast(":\n\n");
}

}  // namespace tarqen_stream
