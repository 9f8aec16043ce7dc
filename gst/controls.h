// The camera's controls as the element's properties: the names tarqen_cam_ctl gives them, how each
// is read and set through the library's C interface, and the span of values the library's call
// carries (the camera's own range is asked of it once it is open). Values travel as int: numbers
// as they are, switches as 0 and 1, the power-line mode as 0 (off) and 1 (50 Hz).
#pragma once

#include <optional>
#include <vector>

namespace tarqen_gst {

enum class ControlType { Number, Switch, PowerLine };

// A power-line mode the library cannot name (60 Hz, automatic), read back as it is.
constexpr int kPowerLineOther = -1;

struct Control {
  const char *name;
  const char *blurb;
  ControlType type;
  // What the library's setter takes; the property's range.
  int carried_min;
  int carried_max;
  // One value of the query kind (QuorvaQueryKind); nothing when the camera did not answer.
  std::optional<int> (*read)(int kind);
  void (*write)(int value);
  // A Number whose minimum and maximum the camera reports, checked before a value is sent.
  bool camera_range;
  // The camera cannot be asked for it: the current value is what this process last sent.
  bool write_only;
};

// In tarqen_cam_ctl's order.
const std::vector<Control> &all_controls();
const Control *find_control(const char *name);

// The library's status event name in tarqen_cam_ctl's words ("ev" is "exposure", ...); an unknown
// name is kept as it is.
const char *event_name(const char *library_name);

}  // namespace tarqen_gst
