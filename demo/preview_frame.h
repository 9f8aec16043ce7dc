// The demo's frame path: the frame callback `cb`, which checks each camera frame's JPEG, decodes
// it to red-green-blue, swaps red and blue in place and hands the blue-green-red frame to whatever
// shows it. It needs libuvc and TurboJPEG only, no display: the display is a frame sink.
#pragma once

#include <libuvc/libuvc.h>

// libuvc's frame callback (uvc_frame_callback_t); `user` is ignored. Decodes the MJPEG frame into
// one RGB frame of width * height * 3 bytes, swaps red and blue in that buffer and hands it to the
// installed frame sink, or frees it when none is installed; a sink that wants the camera's frames
// as they came gets the frame instead, undecoded. A frame that cannot be decoded, or
// whose JPEG header disagrees with the frame's size, is dropped with "unable to uvc_mjpeg2rgb!" on
// standard output and a uvc_perror report on standard error. Never throws.
extern "C" void cb(uvc_frame_t *frame, void *user);

namespace tarqen_demo {

// Receives the frames `cb` decoded. take() runs on libuvc's frame thread, owns the frame from then
// on (it ends with uvc_free_frame) and must neither block for long nor throw.
class FrameSink {
 public:
  virtual void take(uvc_frame_t *bgr) = 0;

  // A sink that answers true gets each frame as the camera sent it, through take_camera_frame,
  // and `cb` decodes nothing: a preview without a window, or one that decodes only the frames it
  // shows. Asked for every frame, on libuvc's frame thread.
  virtual bool wants_camera_frames() const { return false; }
  // Runs on libuvc's frame thread; the frame stays libuvc's, so what is kept must be copied.
  // Must neither block for long nor throw.
  virtual void take_camera_frame(const uvc_frame_t * /*frame*/) {}

 protected:
  ~FrameSink() = default;
};

// Installs the sink that `cb` delivers to; nullptr makes `cb` free each frame after decoding.
// Replace or remove a sink only while no frame callback can be running.
void set_frame_sink(FrameSink *sink);

// Sets the C library's allocator so that the buffer `cb` allocates for each frame reuses the
// memory the previous frame's buffer freed, instead of fresh pages that the kernel must fault in
// one by one (on 32-bit glibc, several hundred page faults a frame). Call it once at start-up,
// before any other thread allocates. Returns false when the allocator refused a setting
// (AddressSanitizer refuses them all); frames are then still shown, only at a higher cost.
// A no-op returning true on other C libraries.
bool reuse_frame_memory();

// Swaps the first and third byte of every pixel of a 3-byte-per-pixel frame, in its own buffer.
void swap_red_blue(uvc_frame_t *frame);

}  // namespace tarqen_demo
