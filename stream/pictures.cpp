// The MJPEG fan-out: every stream client is sent the newest picture once the last one has left,
// from the one shared copy; a snapshot is the newest picture, or the first one to come.
#include <event2/buffer.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>

#include "server_internal.h"

namespace tarqen_stream {
namespace {

using namespace std::chrono_literals;

constexpr const char *kBoundary = "tarqenframe";
constexpr auto kSnapshotWait = 5s;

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
    delete keep;
    evbuffer_free(buffer);
    return;
  }
  evbuffer_add(buffer, "\r\n", 2);
  h.in_flight = true;
  h.sent = picture->sequence;
  ++pictures_sent_;
  evhttp_send_reply_chunk_with_cb(h.request, buffer, on_sent, &h);
  evbuffer_free(buffer);
}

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
    send_error(request, 503, "no picture came from the camera in time");
  }
}

}  // namespace tarqen_stream
