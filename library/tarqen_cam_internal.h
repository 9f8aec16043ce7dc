// Internals of tarqen_cam shared with its tests and fuzzers: the module state and the pure status
// report parser. Programs use tarqen_cam.h only.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>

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

// Status caches: the last values the camera reported, one per status event (kStatusEventTable
// says which is which). Read and written only under the unit-6 exchange lock.
extern int16_t cache_ev;
extern int16_t cache_focusStatus;
extern int16_t cache_AFType;
extern int16_t cache_wb_value;

// The auto-exposure lock last requested by the caller (never read back from the camera).
extern std::atomic<bool> self_cache_AE_isLock;

namespace tarqen_cam {

constexpr std::size_t kStatusReportSize = 16;
using StatusReport = uint8_t[kStatusReportSize];

// True when the report's exposure field holds a value the camera can be set to.
bool report_carries_exposure(const StatusReport &report);

// ---- The status events: one row each ----
//
// A status event is a field of the camera's 16-byte status report. A report raises an event when
// the field holds a valid value that differs from the event's cache; the cache then takes it, and
// the status callback receives the row's name and the value. Events are raised, and delivered, in
// the order of the rows. Adding an event: a kind, a row and its cache variable.

// Each the index of its row.
enum class StatusEventKind : std::size_t { exposure, focus_status, focus_mode, white_balance };

struct StatusEventRow {
  StatusEventKind kind;
  const char *name;  // as the status callback receives it
  // The value the report's bytes give the event; nothing when they hold none (a field mid-update,
  // a reading out of range, a state that says nothing new).
  std::optional<int16_t> (*value)(const StatusReport &report);
  // Where its last value is kept.
  int16_t *cache;
};

inline constexpr StatusEventRow kStatusEventTable[] = {
    // Byte 1. Exposure 0 and above 15 are not values the camera can be set to: a report carrying
    // one is mid-update.
    {StatusEventKind::exposure, "ev",
     [](const StatusReport &report) -> std::optional<int16_t> {
       if (!report_carries_exposure(report)) return std::nullopt;
       return report[1];
     },
     &cache_ev},
    // Byte 2: 0 is idle, 2 and 3 are focused (the event's 1); 1 (searching) and the rest say
    // nothing new.
    {StatusEventKind::focus_status, "focusStatus",
     [](const StatusReport &report) -> std::optional<int16_t> {
       if (report[2] == 0) return 0;
       if (report[2] == 2 || report[2] == 3) return 1;
       return std::nullopt;
     },
     &cache_focusStatus},
    // Byte 3, as it is.
    {StatusEventKind::focus_mode, "FocusMode",
     [](const StatusReport &report) -> std::optional<int16_t> { return report[3]; }, &cache_AFType},
    // Bytes 6 and 7, big-endian, signed, in kelvin: a negative reading is as invalid as one outside
    // the colour-temperature range.
    {StatusEventKind::white_balance, "Whitebalance Value",
     [](const StatusReport &report) -> std::optional<int16_t> {
       const auto kelvin = static_cast<int16_t>(static_cast<uint16_t>(report[6] << 8 | report[7]));
       if (kelvin < 2200 || kelvin > 7500) return std::nullopt;
       return kelvin;
     },
     &cache_wb_value},
};
constexpr std::size_t kStatusEventKinds = std::size(kStatusEventTable);

constexpr bool rows_in_kind_order() {
  for (std::size_t i = 0; i < kStatusEventKinds; ++i) {
    if (static_cast<std::size_t>(kStatusEventTable[i].kind) != i) return false;
  }
  return true;
}
static_assert(rows_in_kind_order(), "each row at the index of its kind");

constexpr const char *status_event_name(StatusEventKind kind) {
  return kStatusEventTable[static_cast<std::size_t>(kind)].name;
}

// The caches by value, so the parser can be run on copies.
struct StatusCaches {
  std::array<int16_t, kStatusEventKinds> values;
  int16_t &operator[](StatusEventKind kind) { return values[static_cast<std::size_t>(kind)]; }
  int16_t operator[](StatusEventKind kind) const { return values[static_cast<std::size_t>(kind)]; }
};

struct StatusEvent {
  StatusEventKind kind;
  int16_t value;
};

// The events one report raises, in delivery order (at most one of each kind).
struct StatusEvents {
  std::array<StatusEvent, kStatusEventKinds> items{};
  std::size_t count = 0;
};

// Compares one 16-byte status report with `caches`, stores every valid field that differs and
// returns the events that raises. No I/O, no locks, no callbacks.
StatusEvents apply_status_report(const StatusReport &report, StatusCaches &caches);

}  // namespace tarqen_cam
