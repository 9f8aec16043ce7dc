// The controls tarqen_cam_ctl and tarqen_cam_stream reach, under the names a user types (and their
// JSON answers use), and how each is read and set through the library's function record. Values are carried as int32_t:
// numbers as they are, switches as 0 (off) and 1 (on), the power-line mode as 0 (off) and 1 (50 Hz).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tarqen_cam.h"

namespace tarqen_session {

enum class ValueType {
  Number,
  Switch,
  PowerLine,
};

// A power-line mode the library cannot name (60 Hz, automatic), read back untouched.
constexpr std::int32_t kPowerLineOther = -1;

struct Control {
  const char *name;
  ValueType type;
  // One value of the query kind (QuorvaQueryKind); nothing when the camera did not answer.
  std::optional<std::int32_t> (*read)(const QuorvaApi &api, int kind);
  void (*write)(const QuorvaApi &api, std::int32_t value);
  // A Number control whose range is asked of the camera and checked before anything is sent.
  bool checked_range;
  // The new value shows only in a later status report, not in the control's own reply.
  bool reported_later;
  // The camera cannot be asked for its current value: `read` of the current value answers only
  // what this process last asked for, which tarqen_cam_ctl, a new process each time, never shows.
  bool write_only = false;
};

// In the order `list` shows them.
const std::vector<Control> &all_controls();
const Control *find_control(const std::string &name);
// The one control whose name is a slip away from `name` (a letter wrong, missing, extra or two
// swapped, or the case), for a suggestion; nullptr when there is none or more than one.
const Control *similar_control(const std::string &name);
// "brightness, contrast, ..." for messages.
std::string control_names();

// The value a user typed, or why it is not one (a message without the control's name).
struct ParsedValue {
  std::optional<std::int32_t> value;
  std::string error;
};
ParsedValue parse_value(const Control &control, const std::string &text);

// The value as `get` and `list` print it: a number, on/off, off/50hz/other.
std::string value_text(const Control &control, std::int32_t value);

// The library's status event name in the program's words ("exposure", "focus-status",
// "focus-mode", "white-balance"); an unknown name is kept as it is.
std::string event_name(const char *library_name);

}  // namespace tarqen_session
