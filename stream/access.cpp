// Who may change the camera: a password when there is one, else the loopback alone, and never a
// page of another site through a visitor's browser.
#include <arpa/inet.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>

#include "server_internal.h"

namespace tarqen_stream {
namespace {

// The time taken depends on the lengths alone, never on where the first difference is, so that a
// password cannot be found a byte at a time by timing refusals.
bool same_secret(const std::string &given, const std::string &expected) {
  unsigned difference = given.size() != expected.size();
  const std::size_t n = std::max(given.size(), expected.size());
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char a = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    const unsigned char b = i < expected.size() ? static_cast<unsigned char>(expected[i]) : 0;
    difference |= static_cast<unsigned>(a ^ b);
  }
  return difference == 0;
}

bool is_port(const std::string &text) {
  return !text.empty() && text.size() <= 5 && text.find_first_not_of("0123456789") == std::string::npos;
}

// A Host header naming the loopback: localhost, 127.x.y.z or [::1], with or without a port, and
// nothing else around it ([::1].example is another site's name).
bool loopback_host(const char *host) {
  if (host == nullptr) return false;
  std::string name = host;
  if (!name.empty() && name.front() == '[') {
    const std::size_t close = name.find(']');
    if (close == std::string::npos) return false;
    const std::string after = name.substr(close + 1);
    if (!after.empty() && (after[0] != ':' || !is_port(after.substr(1)))) return false;
    const std::string inside = name.substr(1, close - 1);
    return inside.find(':') != std::string::npos && is_loopback(inside);
  }
  if (const std::size_t colon = name.rfind(':'); colon != std::string::npos) {
    if (!is_port(name.substr(colon + 1))) return false;
    name.erase(colon);
  }
  // An IPv6 address without its brackets, or a name that only reads as an address.
  if (name.find(':') != std::string::npos) return false;
  return strcasecmp(name.c_str(), "localhost") == 0 || is_loopback(name);
}

// The address of the client, as the limiter of wrong passwords tells clients apart.
std::string peer_of(evhttp_request *request) {
  char *address = nullptr;
  ev_uint16_t port = 0;
  if (evhttp_connection *connection = evhttp_request_get_connection(request)) {
    evhttp_connection_get_peer(connection, &address, &port);
  }
  return address != nullptr ? address : "";
}

}  // namespace

std::string base64(const std::string &in) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                       static_cast<unsigned char>(in[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[v >> 12 & 63], kAlphabet[v >> 6 & 63], kAlphabet[v & 63]};
  }
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[v >> 12 & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8;
    out += {kAlphabet[v >> 18], kAlphabet[v >> 12 & 63], kAlphabet[v >> 6 & 63], '='};
  }
  return out;
}

bool is_loopback(const std::string &address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, address.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

// Answers the request when it may not change the camera.
bool Server::may_change(evhttp_request *request) {
  evkeyvalq *in = evhttp_request_get_input_headers(request);
  if (settings_.credentials) {
    const std::string peer = peer_of(request);
    const Clock::time_point now = Clock::now();
    if (const std::chrono::seconds wait = limiter_.wait_for(peer, now); wait.count() > 0) {
      if (!add_headers(request, {{"Retry-After", std::to_string(wait.count()).c_str()}})) {
        send_out_of_memory(request);
        return false;
      }
      send_error(request, 429,
                 "too many wrong passwords from " + peer + ": try again in " + std::to_string(wait.count()) + " s");
      return false;
    }
    const char *given = evhttp_find_header(in, "Authorization");
    std::string token;
    if (given != nullptr && strncasecmp(given, "Basic ", 6) == 0) {
      token = given + 6;
      token.erase(0, token.find_first_not_of(' '));
    }
    if (!same_secret(token, expected_token_)) {
      // A request without a password is a browser that has not asked its user yet, not a guess.
      if (given != nullptr) limiter_.wrong(peer, now);
      if (!add_headers(request, {{"WWW-Authenticate", "Basic realm=\"tarqen_cam_stream\", charset=\"UTF-8\""}})) {
        send_out_of_memory(request);
        return false;
      }
      send_error(request, 401, "changing the camera needs the password");
      return false;
    }
    limiter_.right(peer);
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
  // camera through a visitor's browser, unless --allow-origin names it. The page itself may come
  // through a proxy that takes https and forwards the Host the browser used.
  if (const char *origin = evhttp_find_header(in, "Origin")) {
    const char *host = evhttp_find_header(in, "Host");
    const bool own = host != nullptr && (std::string(origin) == std::string("http://") + host ||
                                         std::string(origin) == std::string("https://") + host);
    if (!own && (settings_.allow_origin.empty() || settings_.allow_origin != origin)) {
      send_error(request, 403, std::string("requests from ") + origin + " may not change the camera");
      return false;
    }
  }
  return true;
}

// A browser asks before it sends another origin's request to the interface; only --allow-origin's
// origin is told yes. True when the request was such a question and has been answered.
bool Server::answer_preflight(evhttp_request *request, const std::string &path) {
  if (evhttp_request_get_command(request) != EVHTTP_REQ_OPTIONS || settings_.allow_origin.empty() ||
      path.rfind("/api/", 0) != 0) {
    return false;
  }
  if (!add_headers(request, {{"Access-Control-Allow-Methods", "GET, POST"},
                             {"Access-Control-Allow-Headers", "Content-Type, Authorization"}}) ||
      !add_common_headers(request)) {
    send_out_of_memory(request);
    return true;
  }
  evhttp_send_reply(request, 204, nullptr, nullptr);
  return true;
}

}  // namespace tarqen_stream
