// Internals of tarqen_cam shared with its tests and fuzzers: the module state and the pure status
// report parser. Programs use tarqen_cam.h only.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "tarqen_cam.h"

// ---- Module state (process-wide, never reset) ----

// Handle of the connection the worker thread holds open; null while none is. Only the worker thread
// writes it, and only under the handle lease lock (see tarqen_cam.cpp), so that a reader that took a
// lease keeps the handle open until it lets go.
extern std::atomic<uvc_device_handle_t *> devh;
extern std::atomic<StatusCallback> status_cb;
// Stop request for the worker thread, tested once a second by its poll loop.
extern std::atomic<bool> closing_streaming;

// Stream settings (libuvc frame-format code, pixels, frames per second). Written by any caller and read
// once by the worker thread when it negotiates, both under the library's settings lock.
extern int cache_frame_format;
extern int cache_width;
extern int cache_height;
extern int cache_fps;

// Status caches: the last values the camera reported. Read and written only under the unit-6
// exchange lock.
extern int16_t cache_ev;
extern int16_t cache_focusStatus;
extern int16_t cache_AFType;
extern int16_t cache_wb_value;

// The auto-exposure lock last requested by the caller (never read back from the camera).
extern std::atomic<bool> self_cache_AE_isLock;

namespace tarqen_cam {

// The four status caches, by value, so the parser can be run on copies.
struct StatusCaches {
  int16_t ev;
  int16_t focus_status;
  int16_t af_type;
  int16_t wb_value;
};

// What a status event reports, in the order one report raises them.
enum class StatusEventKind : std::size_t { exposure, focus_status, focus_mode, white_balance };

// The name the status callback receives for each kind, indexed by the kind.
inline constexpr const char *kStatusEventNames[] = {"ev", "focusStatus", "FocusMode", "Whitebalance Value"};
constexpr std::size_t kStatusEventKinds = std::size(kStatusEventNames);
static_assert(static_cast<std::size_t>(StatusEventKind::white_balance) + 1 == kStatusEventKinds, "one name per kind");

constexpr const char *status_event_name(StatusEventKind kind) {
  return kStatusEventNames[static_cast<std::size_t>(kind)];
}

struct StatusEvent {
  StatusEventKind kind;
  int16_t value;
};

// The events one report raises, in delivery order (at most one of each kind).
struct StatusEvents {
  std::array<StatusEvent, kStatusEventKinds> items{};
  std::size_t count = 0;
};

constexpr std::size_t kStatusReportSize = 16;

// True when the report's exposure field holds a value the camera can be set to.
bool report_carries_exposure(const uint8_t (&report)[kStatusReportSize]);

// Compares one 16-byte status report with `caches`, stores every valid field that differs and
// returns the events that raises. No I/O, no locks, no callbacks.
StatusEvents apply_status_report(const uint8_t (&report)[kStatusReportSize], StatusCaches &caches);

}  // namespace tarqen_cam
