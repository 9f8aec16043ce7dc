// The paths the server answers: one row each, from which the dispatch, --help's URL list and the
// not-found answers all come. A new endpoint is a handler and a row here.
#include <event2/http.h>
#include <event2/keyvalq_struct.h>

#include <cstring>

#include "server_internal.h"

namespace tarqen_stream {
namespace {

// Bits, so that a row can add POST and allowed() can test the request's method with one AND.
constexpr int kRead = EVHTTP_REQ_GET | EVHTTP_REQ_HEAD;

// How --help shows a row: its path, its action or the name of what follows it.
std::string shown_url(const Route &route) {
  // The row with the action stream gives /?action=stream, the one with the tail NAME gives
  // /api/controls/NAME.
  std::string url = route.path;
  if (route.action != nullptr) url += std::string("?action=") + route.action;
  if (route.tail != nullptr) url += route.tail;
  return url;
}

}  // namespace

const std::vector<Route> &Server::routes() {
  // Built on the first call and kept for the process, so the returned reference stays valid. Rows
  // are tried in order and the first match wins, so a row with a tail must come after any exact
  // path that starts with its own.
  static const std::vector<Route> table = {
      {"/", nullptr, nullptr, kRead, &Server::serve_page,
       "the page: live picture, every control, focus, firmware, status events"},
      {"/stream", nullptr, nullptr, kRead, &Server::serve_pictures,
       "MJPEG (multipart/x-mixed-replace), for a browser's <img> or a player"},
      {"/snapshot", nullptr, nullptr, kRead, &Server::serve_snapshot, "the newest picture as one JPEG"},
      {"/", "stream", nullptr, kRead, &Server::serve_pictures,
       "the stream, under the URL printer hosts and dashboards use"},
      {"/", "snapshot", nullptr, kRead, &Server::serve_snapshot, "a snapshot, likewise"},
      {"/api/status", nullptr, nullptr, kRead, &Server::serve_status,
       "connection, stream settings, frame rate served, clients"},
      {"/api/controls", nullptr, nullptr, kRead | EVHTTP_REQ_POST, &Server::serve_controls,
       "every control (GET), or set some: POST {\"brightness\": 10}"},
      {"/api/controls/", nullptr, "NAME", kRead, &Server::serve_control, "one control"},
      {"/api/firmware", nullptr, nullptr, kRead, &Server::serve_firmware, "the firmware version"},
      {"/api/focus", nullptr, nullptr, EVHTTP_REQ_POST, &Server::start_focus, "POST: one-shot focus"},
      {"/api/events", nullptr, nullptr, EVHTTP_REQ_GET, &Server::serve_events, "status events as server-sent events"},
      {"/favicon.ico", nullptr, nullptr, kRead, &Server::serve_favicon, "the page's icon, so browsers find one"},
  };
  return table;
}

std::string url_list() {
  constexpr std::size_t kColumn = 21;
  std::string list;
  for (const Route &route : Server::routes()) {
    const std::string url = shown_url(route);
    // A URL of 21 characters or more still gets one space before its help text.
    list += "  " + url + std::string(url.size() < kColumn ? kColumn - url.size() : 1, ' ') + route.help + "\n";
  }
  return list;
}

void Server::handle(evhttp_request *request) {
  const evhttp_uri *uri = evhttp_request_get_evhttp_uri(request);
  if (uri == nullptr) {
    // libevent refused the request itself (too large, malformed) and set the status it chose.
    const int code = evhttp_request_get_response_code(request);
    // A status below 400 would not tell the client of an error, so it becomes 400.
    send_error(request, code >= 400 ? code : 400,
               code == 413 ? "request too large (headers at most 8 KiB, a body at most 16 KiB)" : "bad request");
    return;
  }
  const char *path = evhttp_uri_get_path(uri);
  // An empty path, as in an absolute URL with nothing after the host, counts as /.
  route(request, path != nullptr && path[0] != '\0' ? path : "/", evhttp_uri_get_query(uri));
}

void Server::route(evhttp_request *request, const std::string &path, const char *query) {
  // Comes before the table, as no row lists OPTIONS and dispatch would answer it with 405.
  if (answer_preflight(request, path)) return;
  // Any non-empty query on / selects by action, so /?x=1 is an unknown action and not the page. On
  // other paths the query is not looked at here.
  if (path == "/" && query != nullptr && query[0] != '\0') {
    evkeyvalq params{};
    std::string action;
    if (evhttp_parse_query_str(query, &params) == 0) {
      if (const char *a = evhttp_find_header(&params, "action")) action = a;
    }
    // The value was copied into action first, because clearing frees the strings that params
    // holds.
    evhttp_clear_headers(&params);
    std::string actions;
    for (const Route &r : routes()) {
      if (r.action == nullptr) continue;
      if (action == r.action) {
        dispatch(request, r, {});
        return;
      }
      actions += (actions.empty() ? "" : ", ") + std::string(r.action);
    }
    send_error(request, 404, "unknown action (actions: " + actions + ")");
    return;
  }
  for (const Route &r : routes()) {
    // Rows with an action share / with the page and are reached through the query alone.
    if (r.action != nullptr) continue;
    // A row with a tail matches by prefix: /api/controls/brightness passes brightness on, and
    // /api/controls/ alone passes an empty tail. The others need the exact path, so /snapshot/ is
    // not found.
    if (r.tail == nullptr ? path == r.path : path.rfind(r.path, 0) == 0) {
      dispatch(request, r, r.tail == nullptr ? std::string() : path.substr(std::strlen(r.path)));
      return;
    }
  }
  std::string urls;
  for (const Route &r : routes()) urls += (urls.empty() ? "" : ", ") + shown_url(r);
  send_error(request, 404, "not found (this server answers " + urls + ")");
}

void Server::dispatch(evhttp_request *request, const Route &route, const std::string &tail) {
  // When allowed() returns false it has already answered the request, so nothing more may be sent
  // here.
  if (allowed(request, route.methods)) (this->*route.handler)(request, tail);
}

}  // namespace tarqen_stream
