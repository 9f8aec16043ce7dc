// The camera's controls as the element's properties: the shared session's control table
// (tarqen_cam_ctl's names, how each is read and set), with what a property needs besides: its
// description, and the span of values the library's call carries, which is the property's range.
// The camera's own range is asked of it once it is open and checked before a value is sent.
#pragma once

#include "controls.h"

namespace tarqen_gst {

struct PropertySpec {
  const char *blurb;
  int carried_min;
  int carried_max;
};

// The property of a control of the table, by the control's name.
PropertySpec property_spec(const tarqen_session::Control &control);

// The library's function record, which the session's control table calls through.
const QuorvaApi &camera_api();

}  // namespace tarqen_gst
