// The camera's video stream: what goes into each stream transfer. Frames of the committed format
// at its interval, each cut into payloads with a whole UVC payload header, FID toggling per frame
// and EOF on the payload with the frame's last byte. The transport (usb_io.cpp) decides which
// transfer is filled and when it completes.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "vcam_internal.h"

#pragma GCC visibility push(default)
#include "tarqen_vcam.h"
#pragma GCC visibility pop

namespace tarqen_vcam {
namespace detail {
namespace {

// Frames sent whole since the process started, for the test interface.
std::atomic<std::uint64_t> g_frames_sent{0};

// Every payload header is two bytes: its length, then the bit field (EOH, FID, EOF).
constexpr std::size_t kHeaderLength = 2;
constexpr std::uint8_t kEndOfHeader = 0x80, kEndOfFrame = 0x02;

}  // namespace

void CameraStream::start(Clock::time_point now, int camera) {
  const StreamFormat f = committed_format(camera);
  *this = CameraStream{};
  active_ = true;
  camera_ = camera;
  frame_ = f.frame;
  interval_ = f.interval;
  next_due_ = now;
  const Settings set = settings();
  if (set.faults.unplug_after_s && fault_unplug_left())
    unplug_at_ =
        now + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*set.faults.unplug_after_s));
  mark_ = camera_mark(set, camera);
  frame_data(*frame_, set.frames, mark_);  // built now, not on the frame clock
  log_camera_line(camera, std::string("stream start ") + (frame_->format == Format::mjpeg ? "MJPEG " : "YUYV ") +
                              std::to_string(frame_->width) + "x" + std::to_string(frame_->height) + " " +
                              std::to_string(10000000 / interval_));
}

bool CameraStream::stop(bool quiet) {
  if (!active_) return false;
  const int camera = camera_;
  *this = CameraStream{};
  if (!quiet) log_camera_line(camera, "stream stop");
  return true;
}

bool CameraStream::has_data(Clock::time_point now, const Settings &set, Clock::time_point &next) {
  if (!active_) return false;
  if (data_) return true;
  if (set.pace && now < next_due_) {
    next = std::min(next, next_due_);
    return false;
  }
  data_ = frame_data(*frame_, set.frames, mark_);
  offset_ = 0;
  // A late loop starts the next period from now rather than sending a burst to catch up.
  const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(interval_ * 100ull));
  next_due_ = next_due_ + interval > now ? next_due_ + interval : now + interval;
  return true;
}

std::size_t CameraStream::put_payload(std::uint8_t *at, std::size_t room) {
  if (!data_ || room <= kHeaderLength) return 0;
  const std::size_t chunk = std::min(room - kHeaderLength, data_->size() - offset_);
  const bool eof = offset_ + chunk == data_->size();
  at[0] = kHeaderLength;
  at[1] = static_cast<std::uint8_t>(kEndOfHeader | fid_ | (eof ? kEndOfFrame : 0));
  std::memcpy(at + kHeaderLength, data_->data() + offset_, chunk);
  offset_ += chunk;
  if (eof) {
    data_.reset();
    fid_ ^= 1;
    g_frames_sent.fetch_add(1);
  }
  return chunk + kHeaderLength;
}

int CameraStream::fill(const StreamRoom &room, const std::function<void(int, std::size_t)> &packet_done) {
  if (room.packets <= 0)
    return static_cast<int>(put_payload(room.buffer, static_cast<std::size_t>(std::max<std::int64_t>(room.length, 0))));
  int total = 0;
  for (int k = 0; k < room.packets; ++k) {
    // 64 bits: a packet size times a packet count need not fit the 32 bits of int or of long on
    // 32-bit ARM, and a wrapped product would let a packet past the end of the buffer.
    const bool fits = (k + 1) * room.packet_size <= room.length;
    const std::size_t bytes =
        fits ? put_payload(room.buffer + k * room.packet_size, static_cast<std::size_t>(room.packet_size)) : 0;
    packet_done(k, bytes);
    total += static_cast<int>(bytes);
  }
  return total;
}

}  // namespace detail

std::uint64_t frames_sent() { return detail::g_frames_sent.load(); }

}  // namespace tarqen_vcam
