// The MJPEG fan-out: every stream client is sent the newest picture once the last one has left,
// from the one shared copy; a snapshot is the newest picture, or the first one to come.
#include <event2/buffer.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>

#include <cstdio>

#include "server_internal.h"

namespace tarqen_stream {
namespace {

using namespace std::chrono_literals;

constexpr const char *kBoundary = "tarqenframe";
constexpr auto kSnapshotWait = 5s;

// Adds the picture to `buffer` by reference: every client's buffer refers to the one shared
// picture, and the last one sent lets it go.
bool add_picture(evbuffer *buffer, const std::shared_ptr<const Picture> &picture) {
  auto *keep = new std::shared_ptr<const Picture>(picture);
  if (evbuffer_add_reference(
          buffer, picture->jpeg.data(), picture->jpeg.size(),
          [](const void *, std::size_t, void *kept) { delete static_cast<std::shared_ptr<const Picture> *>(kept); },
          keep) == 0) {
    return true;
  }
  delete keep;
  return false;
}

// X-Timestamp as recorders read it: seconds since the epoch, with microseconds.
std::string timestamp_text(std::int64_t us) {
  char text[32];
  std::snprintf(text, sizeof text, "%lld.%06lld", static_cast<long long>(us / 1000000),
                static_cast<long long>(us % 1000000));
  return text;
}

std::int64_t now_us() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void Server::on_sent(evhttp_connection *, void *held) {
  Held *h = static_cast<Held *>(held);
  h->in_flight = false;
  h->server->send_newest(*h);
}

void Server::serve_pictures(evhttp_request *request, const std::string &) {
  if (!start_endless(request, (std::string("multipart/x-mixed-replace;boundary=") + kBoundary).c_str())) return;
  send_newest(hold(request, Kind::Pictures));
}

void Server::serve_snapshot(evhttp_request *request, const std::string &) {
  if (!connected_) {
    send_not_connected(request);
    return;
  }
  if (newest_ != nullptr) {
    send_picture_reply(request, newest_);
    return;
  }
  // Connected, and the first picture is on its way.
  hold(request, Kind::Snapshot).until = Clock::now() + kSnapshotWait;
}

void Server::send_newest(Held &h) {
  if (h.kind != Kind::Pictures || h.in_flight || newest_ == nullptr || newest_->sequence <= h.sent) return;
  if (h.sent != 0) h.skipped += newest_->sequence - h.sent - 1;
  h.sent = newest_->sequence;
  send_part(h, newest_, true, newest_->captured_us);
}

// The no-signal parts carry the time they are sent: they show the state at that moment.
void Server::send_no_signal() {
  if (no_signal_ == nullptr) return;
  const std::int64_t now = now_us();
  for (const std::unique_ptr<Held> &h : held_) {
    if (h->kind == Kind::Pictures && !h->in_flight) send_part(*h, no_signal_, false, now);
  }
}

// One part of the multipart stream. X-Camera-Online says whether it is the camera's picture or the
// no-signal one, as the field's servers mark theirs.
void Server::send_part(Held &h, const std::shared_ptr<const Picture> &picture, bool online, std::int64_t captured_us) {
  // Out of memory, the part is not sent; the client gets the next picture.
  const Buffer buffer = new_buffer();
  if (buffer == nullptr ||
      evbuffer_add_printf(buffer.get(),
                          "--%s\r\nContent-Type: image/jpeg\r\nContent-Length: %zu\r\nX-Timestamp: %s\r\n"
                          "X-Camera-Online: %s\r\n\r\n",
                          kBoundary, picture->jpeg.size(), timestamp_text(captured_us).c_str(),
                          online ? "true" : "false") < 0 ||
      !add_picture(buffer.get(), picture) || evbuffer_add(buffer.get(), "\r\n", 2) != 0) {
    return;
  }
  h.in_flight = true;
  ++h.pictures;
  ++pictures_sent_;
  evhttp_send_reply_chunk_with_cb(h.request, buffer.get(), on_sent, &h);
}

void Server::send_picture_reply(evhttp_request *request, const std::shared_ptr<const Picture> &picture) {
  // libevent leaves Content-Length out of an answer to HEAD, which has no body; a client asks to learn it.
  if (!add_common_headers(request) ||
      !add_headers(request, {{"Content-Type", "image/jpeg"},
                             {"Content-Length", std::to_string(picture->jpeg.size()).c_str()},
                             {"X-Timestamp", timestamp_text(picture->captured_us).c_str()}})) {
    send_out_of_memory(request);
    return;
  }
  // libevent 2.1 would send a body given with an answer to HEAD.
  if (evhttp_request_get_command(request) == EVHTTP_REQ_HEAD) {
    evhttp_send_reply(request, 200, nullptr, nullptr);
    return;
  }
  const Buffer buffer = new_buffer();
  if (buffer == nullptr || !add_picture(buffer.get(), picture)) {
    send_out_of_memory(request);
    return;
  }
  evhttp_send_reply(request, 200, nullptr, buffer.get());
}

// A new picture from the camera: to every stream that is ready for it, and to every waiting snapshot.
void Server::take_picture(const std::shared_ptr<const Picture> &picture) {
  newest_ = picture;
  std::vector<Held *> waiting;
  for (const std::unique_ptr<Held> &h : held_) {
    if (h->kind == Kind::Pictures) send_newest(*h);
    if (h->kind == Kind::Snapshot) waiting.push_back(h.get());
  }
  for (Held *h : waiting) {
    evhttp_request *request = h->request;
    release(h);
    send_picture_reply(request, newest_);
  }
}

void Server::expire_snapshots(Clock::time_point now) {
  std::vector<Held *> expired;
  for (const std::unique_ptr<Held> &h : held_) {
    if (h->kind == Kind::Snapshot && now >= h->until) expired.push_back(h.get());
  }
  for (Held *h : expired) {
    evhttp_request *request = h->request;
    release(h);
    if (!add_headers(request, {{"Retry-After", "2"}})) {
      send_out_of_memory(request);
      continue;
    }
    send_error(request, 503, "no picture came from the camera in time");
  }
}

}  // namespace tarqen_stream
