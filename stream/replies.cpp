// The headers every answer carries, and the JSON and error replies.
#include <event2/buffer.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>

#include <cstring>

#include "server_internal.h"

namespace tarqen_stream {
namespace {

// libevent 2.1 names the status codes of HTTP/1.1's first edition only.
const char *reason_of(int code) { return code == 429 ? "Too Many Requests" : nullptr; }

// libevent 2.1 sends a body given with an answer to HEAD; the head says how long it would be.
void send_text(evhttp_request *request, int code, const std::string &text) {
  if (evhttp_request_get_command(request) == EVHTTP_REQ_HEAD) {
    if (!add_headers(request, {{"Content-Length", std::to_string(text.size()).c_str()}})) {
      send_out_of_memory(request);
      return;
    }
    evhttp_send_reply(request, code, reason_of(code), nullptr);
    return;
  }
  const Buffer buffer = new_buffer();
  if (buffer == nullptr || evbuffer_add(buffer.get(), text.data(), text.size()) != 0) {
    send_out_of_memory(request);
    return;
  }
  evhttp_send_reply(request, code, reason_of(code), buffer.get());
}

}  // namespace

Buffer new_buffer() { return Buffer(evbuffer_new(), evbuffer_free); }

void send_out_of_memory(evhttp_request *request) { evhttp_send_error(request, 503, "out of memory"); }

bool add_headers(evhttp_request *request, std::initializer_list<std::pair<const char *, const char *>> headers) {
  evkeyvalq *out = evhttp_request_get_output_headers(request);
  for (const auto &[name, value] : headers) {
    if (evhttp_add_header(out, name, value) != 0) return false;
  }
  return true;
}

bool Server::add_common_headers(evhttp_request *request) {
  if (!add_headers(request, {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}})) return false;
  return settings_.allow_origin.empty() ||
         add_headers(request, {{"Access-Control-Allow-Origin", settings_.allow_origin.c_str()}});
}

void Server::send_json(evhttp_request *request, int code, const Json &body) {
  if (!add_common_headers(request) || !add_headers(request, {{"Content-Type", "application/json"}})) {
    send_out_of_memory(request);
    return;
  }
  const std::string text = body.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  send_text(request, code, text);
}

// The library looks for a camera that is away once a second.
void Server::send_not_connected(evhttp_request *request) {
  if (!add_headers(request, {{"Retry-After", "2"}})) {
    send_out_of_memory(request);
    return;
  }
  send_error(request, 503, "the camera is not connected");
}

// JSON for the interface scripts use, one line of text for what a browser or player opened.
void Server::send_error(evhttp_request *request, int code, const std::string &message) {
  const char *uri = evhttp_request_get_uri(request);
  if (uri != nullptr && std::strncmp(uri, "/api", 4) == 0) {
    send_json(request, code, Json{{"error", message}});
    return;
  }
  if (!add_common_headers(request) || !add_headers(request, {{"Content-Type", "text/plain; charset=utf-8"}})) {
    send_out_of_memory(request);
    return;
  }
  send_text(request, code, message + "\n");
}

// Answers 405 when the request's method is not among `methods` (EVHTTP_REQ_* bits).
bool Server::allowed(evhttp_request *request, int methods) {
  if ((evhttp_request_get_command(request) & methods) != 0) return true;
  std::string allow;
  for (const auto &[method, name] :
       {std::pair{EVHTTP_REQ_GET, "GET"}, std::pair{EVHTTP_REQ_HEAD, "HEAD"}, std::pair{EVHTTP_REQ_POST, "POST"}}) {
    if ((methods & method) == 0) continue;
    allow += allow.empty() ? "" : ", ";
    allow += name;
  }
  if (!add_headers(request, {{"Allow", allow.c_str()}})) {
    send_out_of_memory(request);
    return false;
  }
  send_error(request, 405, "method not allowed here (allowed: " + allow + ")");
  return false;
}

}  // namespace tarqen_stream
