/*
 * Joins the camera session to the HTTP loop. After start() opens a reconnecting session, each
 * take_mail() drains what has gathered since the last one: connection change, status events and
 * newest frame, the frame becoming a shared picture once it passes the JPEG check. stop() closes
 * the session within a bound and reports whether it ended.
 */
#include "camera.h"

#include <cstdio>

#include "mjpeg.h"

namespace tarqen_stream {
namespace {

using namespace std::chrono_literals;

// The worker ends within a second of a stop (its poll sleeps one second); this bounds a worker
// stuck in a camera that stopped answering.
constexpr std::chrono::milliseconds kReleaseTimeout = 10000ms;

}  // namespace

void Camera::start(const StreamMode &mode, tarqen_session::Waker waker, bool verbose) {
  tarqen_session::Options options;
  options.mode = mode;
  options.reconnect = true;
  options.verbose = verbose;
  options.waker = waker;
  session_.open(options);
}

bool Camera::stop() {
  const bool ended = session_.close(kReleaseTimeout);
  if (!ended) {
    std::fprintf(stderr, "tarqen_cam_stream: the camera connection did not end within %u s\n",
                 static_cast<unsigned>(kReleaseTimeout.count() / 1000));
  }
  return ended;
}

Mail Camera::take_mail() {
  Mail mail;
  mail.connected = session_.take_connection_change();
  for (tarqen_session::Event &event : session_.take_events()) {
    if (event.kind == tarqen_session::Event::Kind::Status) mail.events.push_back(std::move(event));
  }
  // The deadline is the present moment, so the loop's thread takes a frame that is ready and does
  // not wait for one.
  if (session_.take_frame(frame_, tarqen_session::Clock::now()) == tarqen_session::WaitResult::Ready) {
    const std::optional<tarqen_mjpeg::JpegLayout> layout =
        tarqen_mjpeg::inspect_jpeg(frame_.bytes.data(), frame_.bytes.size());
    if (!layout) {
      // A broken frame costs only the picture: the connection change and events already taken
      // still go out in this mail.
      ++broken_;
      return mail;
    }
    auto picture = std::make_shared<Picture>();
    picture->jpeg = tarqen_mjpeg::complete_jpeg(frame_.bytes.data(), *layout);
    picture->sequence = frame_.number;
    picture->captured_us =
        std::chrono::duration_cast<std::chrono::microseconds>(frame_.arrived.time_since_epoch()).count();
    mail.picture = std::move(picture);
  }
  return mail;
}

}  // namespace tarqen_stream
