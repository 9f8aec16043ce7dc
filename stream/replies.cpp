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
    evhttp_add_header(evhttp_request_get_output_headers(request), "Content-Length",
                      std::to_string(text.size()).c_str());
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

void Server::add_common_headers(evhttp_request *request) {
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
  const std::string text = body.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  send_text(request, code, text);
}

// The library looks for a camera that is away once a second.
void Server::send_not_connected(evhttp_request *request) {
  evhttp_add_header(evhttp_request_get_output_headers(request), "Retry-After", "2");
  send_error(request, 503, "the camera is not connected");
}

// JSON for the interface scripts use, one line of text for what a browser or player opened.
void Server::send_error(evhttp_request *request, int code, const std::string &message) {
  const char *uri = evhttp_request_get_uri(request);
  if (uri != nullptr && std::strncmp(uri, "/api", 4) == 0) {
    send_json(request, code, Json{{"error", message}});
    return;
  }
  add_common_headers(request);
  evhttp_add_header(evhttp_request_get_output_headers(request), "Content-Type", "text/plain; charset=utf-8");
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
  evhttp_add_header(evhttp_request_get_output_headers(request), "Allow", allow.c_str());
  send_error(request, 405, "method not allowed here (allowed: " + allow + ")");
  return false;
}

}  // namespace tarqen_stream
