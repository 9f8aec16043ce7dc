/*
 * Streams a camera's MJPEG pictures as a live GStreamer source and offers its controls as
 * properties and colour balance channels. Going from NULL to READY the element takes the process's
 * one camera and reads what it offers; negotiation then settles a size and rate, and the first
 * create() opens the connection with them. After that create() waits for a picture, hands waiting
 * control values to the camera and stamps the picture with its arrival time. Settings sit in
 * SourceState under its mutex, which is released before the camera or the bus is called. Status
 * and camera events reach the bus from a separate event thread.
 */
#include "camsrc.h"

#include <gst/video/colorbalance.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "annotated_mutex.h"
#include "camera_link.h"
#include "controls.h"
#include "debug.h"
#include "properties.h"
#include "tarqen_cam.h"

namespace {

using tarqen_cam::Mutex;
using tarqen_cam::MutexLock;
using tarqen_gst::camera_api;
using tarqen_gst::Mode;
using tarqen_gst::Offer;
using tarqen_gst::property_spec;
using tarqen_session::Control;
using tarqen_session::ValueType;

// What a pipeline gets when it names no size: the camera's own default.
constexpr int kDefaultWidth = 1024;
constexpr int kDefaultHeight = 768;
constexpr int kDefaultRate = 30;

// GObject reserves property id 0, so the real ids start at 1 and the first control gets id 6. New
// fixed properties belong before PROP_FIRST_CONTROL, because the ids from there on are computed
// from the control table.
enum Property : guint {
  PROP_0,
  PROP_DEVICE,
  PROP_RECONNECT,
  PROP_FIRMWARE_VERSION,
  PROP_FRAMES_DROPPED,
  PROP_FRAMES_BROKEN,
  // One property per control, in the control table's order.
  PROP_FIRST_CONTROL,
};

// The colour balance channels and the controls behind them.
constexpr std::array<std::pair<const char *, const char *>, 4> kBalanceChannels = {{
    {"BRIGHTNESS", "brightness"},
    {"CONTRAST", "contrast"},
    {"HUE", "hue"},
    {"SATURATION", "saturation"},
}};

// Both ends are inclusive: set_control refuses a value only when it lies below minimum or above
// maximum.
struct Range {
  int minimum;
  int maximum;
};

struct SourceState;

}  // namespace

// GObject allocates this struct as plain zeroed memory and runs no C++ constructors, so the C++
// members live behind a pointer that init creates and finalize deletes. The parent must stay the
// first member, as GObject casts between the two.
struct _TarqenCamSrc {
  GstPushSrc parent;
  SourceState *state;
};

namespace {

// Everything of one element. The settings are guarded by `mutex`: the application's thread sets
// and reads properties while the streaming thread runs create().
struct SourceState final : tarqen_gst::Listener {
  explicit SourceState(TarqenCamSrc *element) : self(element) {}

  // Not a counted reference: the element owns this state and deletes it in finalize, so the
  // pointer is valid as long as the state is.
  TarqenCamSrc *self;
  Mutex mutex;
  std::string device TARQEN_GUARDED_BY(mutex);
  bool reconnect TARQEN_GUARDED_BY(mutex) = false;
  // Set while the element holds the process's one use of the library (READY and up).
  bool claimed TARQEN_GUARDED_BY(mutex) = false;
  // The camera's MJPEG sizes, read when the element went to READY; nothing while the camera is
  // absent (with reconnect on).
  std::optional<std::vector<Offer>> offers TARQEN_GUARDED_BY(mutex);
  // All zeros until set_caps has run and again after stop(); query() takes an fps of 0 to mean
  // that no latency is known yet.
  Mode mode TARQEN_GUARDED_BY(mutex) = {0, 0, 0};
  // Only the streaming thread starts and stops the connection (create, set_caps, stop).
  bool started = false;
  // A value set before the camera could take it, sent once it can.
  std::vector<std::optional<int>> pending TARQEN_GUARDED_BY(mutex);
  // The last value known of each control, what reading gives while the camera cannot be asked.
  std::vector<std::optional<int>> known TARQEN_GUARDED_BY(mutex);
  // The camera's own range of each control that reports one, once it was open.
  std::vector<std::optional<Range>> ranges TARQEN_GUARDED_BY(mutex);
  std::string firmware TARQEN_GUARDED_BY(mutex);
  // The streaming thread's own.
  GstClockTime last_pts = GST_CLOCK_TIME_NONE;
  // The number of the last picture pushed, 0 before the first. create() compares it with the next
  // number to find gaps.
  std::uint64_t last_number = 0;
  // Cleared whenever a connection is started, so that the first picture of each one has ranges,
  // firmware and waiting values handled again.
  bool camera_set_up = false;
  // Owned; the channels' ranges become the camera's once it is open.
  GList *channels = nullptr;

  // Runs on the camera link's event thread, which holds a reference on the element during the
  // call. The message takes over the structure and the bus takes over the message, so nothing is
  // freed here.
  void status_event(const char *name, int value) override {
    GstStructure *event =
        gst_structure_new("tarqen-cam-status", "name", G_TYPE_STRING, name, "value", G_TYPE_INT, value, nullptr);
    gst_element_post_message(GST_ELEMENT(self), gst_message_new_element(GST_OBJECT(self), event));
  }

  void camera_event(bool back) override {
    GstStructure *event =
        gst_structure_new("tarqen-cam-camera", "camera", G_TYPE_STRING, back ? "reconnected" : "disconnected", nullptr);
    gst_element_post_message(GST_ELEMENT(self), gst_message_new_element(GST_OBJECT(self), event));
  }
};

GstStaticPadTemplate src_template =
    GST_STATIC_PAD_TEMPLATE("src", GST_PAD_SRC, GST_PAD_ALWAYS,
                            GST_STATIC_CAPS("image/jpeg, width = (int) [ 1, 65535 ], height = (int) [ 1, 65535 ], "
                                            "framerate = (fraction) [ 1/1, 1000/1 ]"));

void color_balance_init(GstColorBalanceInterface *iface);

}  // namespace

// The macro also defines tarqen_cam_src_parent_class, through which the overrides below reach the
// base class. It needs color_balance_init declared beforehand, since it registers the interface
// together with the type.
G_DEFINE_TYPE_WITH_CODE(TarqenCamSrc, tarqen_cam_src, GST_TYPE_PUSH_SRC,
                        G_IMPLEMENT_INTERFACE(GST_TYPE_COLOR_BALANCE, color_balance_init))

namespace {

SourceState &state_of(gpointer object) { return *TARQEN_CAM_SRC(object)->state; }

// Gives the position by pointer distance, so the argument must be a reference into all_controls()
// itself; a copied Control would give a meaningless index. The third entry gives 2, which is its
// slot in pending, known and ranges.
std::size_t control_index(const Control &control) {
  return static_cast<std::size_t>(&control - tarqen_session::all_controls().data());
}

GType power_line_type() {
  static GType type = 0;
  // Threads may race to the first call: g_once_init_enter lets one of them register the enum while
  // the others wait. The table is static because GLib keeps a pointer to it, and the entry of
  // nulls ends it.
  if (g_once_init_enter(&type)) {
    static const GEnumValue kValues[] = {
        {0, "Off", "off"},
        {1, "50 Hz", "50hz"},
        {tarqen_session::kPowerLineOther, "Another mode (read only)", "other"},
        {0, nullptr, nullptr},
    };
    g_once_init_leave(&type, g_enum_register_static("TarqenCamSrcPowerLine", kValues));
  }
  return type;
}

// ---- Errors a user can act on ----

std::string attached_cameras() {
  std::vector<QuorvaDeviceInfo> cameras(16);
  const int count = quorva_listDevices(cameras.data(), static_cast<int>(cameras.size()));
  // Covers an empty list and a negative result alike.
  if (count <= 0) return "no camera is attached";
  std::string text = "attached:";
  // The count is checked against the 16 entries there is room for, so a larger count cannot run
  // past the vector. Two cameras read like "attached: port 1-2 serial A7, port 3-1"; an empty
  // serial is left out.
  for (int i = 0; i < count && i < static_cast<int>(cameras.size()); ++i) {
    text += std::string(i == 0 ? " " : ", ") + "port " + cameras[i].port;
    if (cameras[i].serial[0] != '\0') text += std::string(" serial ") + cameras[i].serial;
  }
  return text;
}

// Why the camera could not be had, as an element error: what happened, and in the details what to
// do and the library's own words.
void post_connection_error(TarqenCamSrc *self, const tarqen_gst::Failure &why, const std::string &device) {
  using Kind = tarqen_gst::Failure::Kind;
  // Shared by change_state, when the camera cannot be read, and create(), when a connection ends
  // without streaming. The advice to set reconnect=true appears just for a missing or busy camera,
  // the two cases that change_state lets pass with reconnect on.
  const std::string library = "library: " + why.library_words;
  switch (why.kind) {
    case Kind::NoCamera: {
      const std::string what = device.empty() ? "No camera found." : "No camera matches device=" + device + ".";
      const std::string details = attached_cameras() + "; set reconnect=true to wait for it (" + library + ")";
      GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("%s", what.c_str()), ("%s", details.c_str()));
      break;
    }
    case Kind::InUse:
      GST_ELEMENT_ERROR(self, RESOURCE, BUSY, ("The camera is in use by another program."),
                        ("set reconnect=true to wait for it (%s)", library.c_str()));
      break;
    case Kind::NoPermission:
      GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ_WRITE,
                        ("No permission to open the camera: the udev rule 60-tarqen-cam.rules gives it to the user "
                         "at the desktop and to group plugdev."),
                        ("The package tarqen-cam-tools installs the rule in /usr/lib/udev/rules.d; then run "
                         "'udevadm control --reload-rules' and re-plug the camera (%s)",
                         library.c_str()));
      break;
    case Kind::BadChoice:
      // A bad device property is already turned away by choose_device in change_state, with a
      // message of its own, so the text here speaks of the environment variable.
      GST_ELEMENT_ERROR(self, RESOURCE, SETTINGS,
                        ("TARQEN_CAM_DEVICE does not name a camera: serial:S, port:B-P.P or id:VVVV:PPPP, "
                         "comma-separated."),
                        ("%s", library.c_str()));
      break;
    case Kind::StreamRefused:
      GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("The camera refused the stream."), ("%s", library.c_str()));
      break;
    case Kind::Other:
      GST_ELEMENT_ERROR(self, RESOURCE, OPEN_READ, ("The camera could not be opened."), ("%s", library.c_str()));
      break;
  }
}

std::string offers_text(const std::vector<Offer> &offers) {
  std::string text;
  for (const Offer &offer : offers) {
    // Builds text such as "1024x768 at 30 or 15 fps, 640x480 at 30 fps", with the rates in the
    // order the offer holds them, fastest first.
    if (!text.empty()) text += ", ";
    text += std::to_string(offer.width) + "x" + std::to_string(offer.height) + " at ";
    for (std::size_t i = 0; i < offer.rates.size(); ++i) {
      text += (i == 0 ? "" : " or ") + std::to_string(offer.rates[i]);
    }
    text += " fps";
  }
  return text.empty() ? "no MJPEG size" : text;
}

// ---- Controls ----

std::optional<int> within_carried(const Control &control, std::optional<int> value) {
  // A reading outside the range the property was declared with counts as no reading, so
  // get_control falls back to the last known value. With a carried range of 0 to 100, a reading of
  // 255 becomes nullopt.
  const tarqen_gst::PropertySpec range = property_spec(control);
  if (value && (*value < range.carried_min || *value > range.carried_max)) return std::nullopt;
  return value;
}

// Sends `value` when the camera is open (and within its range), otherwise keeps it for when it is.
void set_control(SourceState &state, const Control &control, int value) {
  const std::size_t index = control_index(control);
  // "other" exists so that reading can report a mode the property cannot set. It is refused before
  // anything is stored, so it reaches neither pending nor known.
  if (control.type == ValueType::PowerLine && value == tarqen_session::kPowerLineOther) {
    GST_ELEMENT_WARNING(state.self, RESOURCE, SETTINGS, ("power-line takes off or 50hz."), (nullptr));
    return;
  }
  // A later value for the same control replaces the waiting one, so the camera gets just the
  // newest. known is set as well, so that reading the property returns what was asked for even
  // before it is sent.
  if (!tarqen_gst::camera_ready()) {
    MutexLock lock(state.mutex);
    state.pending[index] = value;
    state.known[index] = value;
    return;
  }
  std::optional<Range> range;
  {
    // The range is copied out so that neither the warning nor the write to the camera happens
    // under the lock. It is empty until set_up_camera has filled it, or when the camera reports
    // none, and then the value goes out unchecked.
    MutexLock lock(state.mutex);
    range = state.ranges[index];
  }
  if (range && (value < range->minimum || value > range->maximum)) {
    GST_ELEMENT_WARNING(state.self, RESOURCE, SETTINGS,
                        ("%s=%d is outside the camera's range, %d to %d: not sent.", control.name, value,
                         range->minimum, range->maximum),
                        (nullptr));
    return;
  }
  // Written with the mutex free, so a slow camera does not hold up other threads reading settings.
  // known follows the write, since a value refused above must not show up as the current one.
  control.write(camera_api(), value);
  MutexLock lock(state.mutex);
  state.known[index] = value;
}

// The camera's value when it can be asked, else the last one known.
std::optional<int> get_control(SourceState &state, const Control &control) {
  const std::size_t index = control_index(control);
  if (tarqen_gst::camera_ready()) {
    // The camera is asked without the lock, which is taken just to remember the answer. When the
    // camera gives no usable value, control falls through to the remembered one, which may be
    // empty if nothing was ever read or set.
    if (const auto value = within_carried(control, control.read(camera_api(), QUORVA_QUERY_CURRENT))) {
      MutexLock lock(state.mutex);
      state.known[index] = value;
      return value;
    }
  }
  MutexLock lock(state.mutex);
  return state.known[index];
}

std::string firmware_text() {
  std::uint8_t bytes[8] = {};
  quorva_getFirmwareVersion(bytes);
  // Eight bytes make 16 digits and a terminator. Each snprintf writes two digits and a terminator
  // that the next one overwrites, so bytes 01 ab begin the text "01ab". The bytes start as zeros,
  // so the text is defined even if the call fills none of them.
  char text[17];
  for (int i = 0; i < 8; ++i) std::snprintf(text + 2 * i, 3, "%02x", bytes[i]);
  return text;
}

// Once the camera streams: its ranges for the checks and the colour balance, its firmware, and the
// values set before it could take them.
void set_up_camera(SourceState &state) {
  // Called by create() on the streaming thread once the first picture of a connection is there, as
  // the controls can be read only while the camera is open.
  const auto &controls = tarqen_session::all_controls();
  std::vector<std::optional<Range>> ranges(controls.size());
  for (const Control &control : controls) {
    if (!control.checked_range) continue;
    const auto minimum = control.read(camera_api(), QUORVA_QUERY_MINIMUM);
    const auto maximum = control.read(camera_api(), QUORVA_QUERY_MAXIMUM);
    // Both ends are needed: with one of them missing the range stays empty, and set_control then
    // skips its check for this control.
    if (minimum && maximum) ranges[control_index(control)] = Range{*minimum, *maximum};
  }
  const std::string firmware = firmware_text();
  std::vector<std::optional<int>> pending;
  {
    MutexLock lock(state.mutex);
    // Ranges are stored before the waiting values are sent below, because set_control checks each
    // of those against them.
    state.ranges = ranges;
    state.firmware = firmware;
    // Takes the waiting values out in one step, so each is handled once. The swap leaves an empty
    // vector behind, which must get its full size back before the lock is released, as set_control
    // indexes it without checking.
    pending.swap(state.pending);
    state.pending.assign(controls.size(), std::nullopt);
  }
  for (GList *item = state.channels; item != nullptr; item = item->next) {
    auto *channel = GST_COLOR_BALANCE_CHANNEL(item->data);
    for (const auto &[label, name] : kBalanceChannels) {
      const Control *control = tarqen_session::find_control(name);
      // A channel whose control reported no range keeps the limits it had before, which at first
      // are the carried ones from init.
      if (g_strcmp0(channel->label, label) != 0 || !ranges[control_index(*control)]) continue;
      channel->min_value = ranges[control_index(*control)]->minimum;
      channel->max_value = ranges[control_index(*control)]->maximum;
    }
  }
  for (std::size_t i = 0; i < pending.size(); ++i) {
    // set_control takes the mutex itself, so it must be called with the lock released. If the
    // camera has gone again by now, it puts the value back into pending for a later picture.
    if (pending[i]) set_control(state, controls[i], *pending[i]);
  }
}

void send_pending_controls(SourceState &state) {
  // Runs for each picture after the first of a connection, and mostly has nothing to do. Looking
  // first avoids allocating a new vector per picture; values set while the camera was away are
  // found here once pictures come again.
  bool any = false;
  {
    MutexLock lock(state.mutex);
    for (const auto &value : state.pending) any = any || value.has_value();
  }
  if (!any) return;
  const auto &controls = tarqen_session::all_controls();
  std::vector<std::optional<int>> pending;
  {
    MutexLock lock(state.mutex);
    pending.swap(state.pending);
    state.pending.assign(controls.size(), std::nullopt);
  }
  for (std::size_t i = 0; i < pending.size(); ++i) {
    if (pending[i]) set_control(state, controls[i], *pending[i]);
  }
}

// ---- GObject ----

void tarqen_cam_src_set_property(GObject *object, guint id, const GValue *value, GParamSpec *pspec) {
  SourceState &state = state_of(object);
  switch (id) {
    case PROP_DEVICE: {
      MutexLock lock(state.mutex);
      // change_state sets claimed and reads device under the same lock, so the camera chosen there
      // and the property cannot drift apart while the element holds the camera.
      if (state.claimed) {
        GST_WARNING_OBJECT(object, "device can only be changed in the NULL state");
        return;
      }
      // A NULL string is stored as empty, which stands for the default camera.
      state.device = g_value_get_string(value) != nullptr ? g_value_get_string(value) : "";
      return;
    }
    case PROP_RECONNECT: {
      const bool on = g_value_get_boolean(value);
      bool claimed = false;
      {
        MutexLock lock(state.mutex);
        state.reconnect = on;
        // Copied out so that follow_camera, which calls into the session, runs without the lock.
        claimed = state.claimed;
      }
      // Only the element that holds the camera may change what its connection does; one running
      // follows the camera from now on, one that does not reconnect takes the change when it next
      // starts.
      if (claimed && on) tarqen_gst::follow_camera();
      return;
    }
    default: break;
  }
  const auto &controls = tarqen_session::all_controls();
  // The id is turned back into a table index: with PROP_FIRST_CONTROL at 6, id 8 means
  // controls[2]. This matches the ids that class_init hands out.
  if (id >= PROP_FIRST_CONTROL && id < PROP_FIRST_CONTROL + controls.size()) {
    const Control &control = controls[id - PROP_FIRST_CONTROL];
    int number = 0;
    // All value types travel as a plain int from here on: a switch as 0 or 1, the power line mode
    // as its enum number.
    switch (control.type) {
      case ValueType::Number: number = g_value_get_int(value); break;
      case ValueType::Switch: number = g_value_get_boolean(value) ? 1 : 0; break;
      case ValueType::PowerLine: number = g_value_get_enum(value); break;
    }
    set_control(state, control, number);
    return;
  }
  G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

void tarqen_cam_src_get_property(GObject *object, guint id, GValue *value, GParamSpec *pspec) {
  SourceState &state = state_of(object);
  switch (id) {
    case PROP_DEVICE: {
      MutexLock lock(state.mutex);
      g_value_set_string(value, state.device.c_str());
      return;
    }
    case PROP_RECONNECT: {
      MutexLock lock(state.mutex);
      g_value_set_boolean(value, state.reconnect);
      return;
    }
    case PROP_FIRMWARE_VERSION: {
      // An open camera is asked afresh; otherwise the text from the last time it was open is
      // returned, or an empty one. The inner lock ends with its block, before the mutex is taken
      // again below.
      if (tarqen_gst::camera_ready()) {
        const std::string firmware = firmware_text();
        MutexLock lock(state.mutex);
        state.firmware = firmware;
      }
      MutexLock lock(state.mutex);
      g_value_set_string(value, state.firmware.c_str());
      return;
    }
    // These counts belong to the process-wide connection and not to this element. They go back to
    // 0 whenever a connection is started, also when a size change mid-stream restarts it.
    case PROP_FRAMES_DROPPED: g_value_set_uint64(value, tarqen_gst::frames_dropped()); return;
    case PROP_FRAMES_BROKEN: g_value_set_uint64(value, tarqen_gst::frames_broken()); return;
    default: break;
  }
  const auto &controls = tarqen_session::all_controls();
  if (id >= PROP_FIRST_CONTROL && id < PROP_FIRST_CONTROL + controls.size()) {
    const Control &control = controls[id - PROP_FIRST_CONTROL];
    const std::optional<int> known = get_control(state, control);
    switch (control.type) {
      case ValueType::Number: {
        const auto *int_spec = G_PARAM_SPEC_INT(pspec);
        // The default is used just while the control has neither been read nor set, as known then
        // holds nothing.
        g_value_set_int(value, known.value_or(int_spec->default_value));
        break;
      }
      case ValueType::Switch:
        g_value_set_boolean(value, known.value_or(G_PARAM_SPEC_BOOLEAN(pspec)->default_value) != 0);
        break;
      case ValueType::PowerLine:
        g_value_set_enum(value, known.value_or(G_PARAM_SPEC_ENUM(pspec)->default_value));
        break;
    }
    return;
  }
  G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, pspec);
}

GParamSpec *control_spec(const Control &control) {
  const auto flags = static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING);
  const tarqen_gst::PropertySpec range = property_spec(control);
  switch (control.type) {
    case ValueType::Number: {
      // Nothing is sent until the property is set, so the default shown is only what reading gives
      // before the camera was ever asked: the middle of the range the library carries.
      const int fallback = range.carried_min <= 0 && range.carried_max >= 0 ? 0 : range.carried_min;
      // GObject requires the default to lie within the limits. A range of -10 to 10 gives 0, while
      // a range of 2000 to 8000 gives 2000.
      return g_param_spec_int(control.name, control.name, range.blurb, range.carried_min, range.carried_max, fallback,
                              flags);
    }
    case ValueType::Switch: return g_param_spec_boolean(control.name, control.name, range.blurb, FALSE, flags);
    case ValueType::PowerLine:
      return g_param_spec_enum(control.name, control.name, range.blurb, power_line_type(), 1, flags);
  }
  return nullptr;
}

gboolean trigger_focus(TarqenCamSrc *self) {
  // Unlike a control value, a trigger is not kept for later: with the camera closed it is dropped,
  // and the caller learns so from FALSE.
  if (!tarqen_gst::camera_ready()) {
    GST_WARNING_OBJECT(self, "trigger-focus: the camera is not open");
    return FALSE;
  }
  quorva_startFocus();
  return TRUE;
}

GstStateChangeReturn change_state(GstElement *element, GstStateChange transition) {
  auto *self = TARQEN_CAM_SRC(element);
  SourceState &state = *self->state;
  if (transition == GST_STATE_CHANGE_NULL_TO_READY) {
    // Claimed before anything else, because choosing a camera and reading its offers act on state
    // the whole process shares.
    if (!tarqen_gst::claim(element)) {
      GST_ELEMENT_ERROR(self, RESOURCE, BUSY,
                        ("Another tarqencamsrc of this process has the camera: the library drives one camera per "
                         "process."),
                        ("Run a second pipeline of the camera in a process of its own."));
      return GST_STATE_CHANGE_FAILURE;
    }
    std::string device;
    bool reconnect = false;
    {
      MutexLock lock(state.mutex);
      state.claimed = true;
      device = state.device;
      reconnect = state.reconnect;
    }
    // Undoes both halves of the claim, the flag and the process-wide one, so that after a failure
    // device can be changed again and another element can take the camera.
    const auto give_up = [&] {
      {
        MutexLock lock(state.mutex);
        state.claimed = false;
      }
      tarqen_gst::unclaim(element);
      return GST_STATE_CHANGE_FAILURE;
    };
    // Must come before read_offers, which opens whichever camera is chosen at that moment.
    if (!tarqen_gst::choose_device(device)) {
      GST_ELEMENT_ERROR(
          self, RESOURCE, SETTINGS,
          ("device=%s does not name a camera: serial:S, port:B-P.P or id:VVVV:PPPP, comma-separated.", device.c_str()),
          (nullptr));
      return give_up();
    }
    tarqen_gst::Failure why{tarqen_gst::Failure::Kind::Other, ""};
    auto offers = tarqen_gst::read_offers(why);
    // A camera not there yet, or held by another program, is waited for with reconnect on, as the
    // library waits for it; any other refusal is final.
    using Kind = tarqen_gst::Failure::Kind;
    // When waiting is allowed, offers stays empty and the element still reaches READY; get_caps
    // then answers with the template, as the real sizes are not known.
    if (!offers && !(reconnect && (why.kind == Kind::NoCamera || why.kind == Kind::InUse))) {
      post_connection_error(self, why, device);
      return give_up();
    }
    // The lock lasts to the end of this block, so it is free again before the parent's
    // change_state runs.
    MutexLock lock(state.mutex);
    state.offers = std::move(offers);
  }
  // Going up, the camera is claimed before the parent acts; going down, it is released after the
  // parent is done, so no other element can take it while this one is still shutting down.
  const GstStateChangeReturn result = GST_ELEMENT_CLASS(tarqen_cam_src_parent_class)->change_state(element, transition);
  if (transition == GST_STATE_CHANGE_READY_TO_NULL) {
    {
      MutexLock lock(state.mutex);
      state.claimed = false;
      state.offers.reset();
    }
    tarqen_gst::unclaim(element);
  }
  return result;
}

// ---- Caps ----

GstCaps *offered_caps(const std::vector<Offer> &offers) {
  GstCaps *caps = gst_caps_new_empty();
  for (const Offer &offer : offers) {
    GstStructure *size =
        gst_structure_new("image/jpeg", "width", G_TYPE_INT, offer.width, "height", G_TYPE_INT, offer.height, nullptr);
    // Puts all rates of one size into a single structure, as in image/jpeg, width=640, height=480,
    // framerate={ 30/1, 15/1 }. Both take calls hand the value over, so neither the rates nor the
    // list is unset here.
    GValue rates = G_VALUE_INIT;
    g_value_init(&rates, GST_TYPE_LIST);
    for (int fps : offer.rates) {
      GValue rate = G_VALUE_INIT;
      g_value_init(&rate, GST_TYPE_FRACTION);
      gst_value_set_fraction(&rate, fps, 1);
      gst_value_list_append_and_take_value(&rates, &rate);
    }
    gst_structure_take_value(size, "framerate", &rates);
    gst_caps_append_structure(caps, size);
  }
  return caps;
}

GstCaps *get_caps(GstBaseSrc *src, GstCaps *filter) {
  SourceState &state = state_of(src);
  GstCaps *caps = nullptr;
  {
    MutexLock lock(state.mutex);
    // A camera that was read but has no MJPEG size gives empty caps, which is not the same as
    // unknown offers: negotiation then fails instead of falling back to the template.
    if (state.offers) caps = offered_caps(*state.offers);
  }
  if (caps == nullptr) caps = gst_pad_get_pad_template_caps(GST_BASE_SRC_PAD(src));
  if (filter != nullptr) {
    // Intersecting with the filter first keeps the order of preference downstream asked for. The
    // filter stays the caller's, while the returned caps are a new reference the caller must
    // release.
    GstCaps *both = gst_caps_intersect_full(filter, caps, GST_CAPS_INTERSECT_FIRST);
    gst_caps_unref(caps);
    caps = both;
  }
  return caps;
}

// Of what downstream leaves open, the size nearest to the camera's default of 1024x768 at 30.
GstCaps *fixate(GstBaseSrc *src, GstCaps *caps) {
  GstStructure *best = nullptr;
  long best_distance = 0;
  for (guint i = 0; i < gst_caps_get_size(caps); ++i) {
    // Each structure is fixated on a copy, as the caps may be shared, and the copies that lose are
    // freed.
    GstStructure *candidate = gst_structure_copy(gst_caps_get_structure(caps, i));
    gst_structure_fixate_field_nearest_int(candidate, "width", kDefaultWidth);
    gst_structure_fixate_field_nearest_int(candidate, "height", kDefaultHeight);
    gst_structure_fixate_field_nearest_fraction(candidate, "framerate", kDefaultRate, 1);
    int width = 0, height = 0, numerator = 0, denominator = 1;
    gst_structure_get_int(candidate, "width", &width);
    gst_structure_get_int(candidate, "height", &height);
    gst_structure_get_fraction(candidate, "framerate", &numerator, &denominator);
    // Adds up the differences in width, height and rate. At 30 fps, 640x480 is 384 + 288 = 672
    // away and 1280x720 is 256 + 48 = 304 away, so the latter wins. On a tie the earlier structure
    // stays, which keeps downstream's preference.
    const long distance = std::labs(static_cast<long>(width) - kDefaultWidth) +
                          std::labs(static_cast<long>(height) - kDefaultHeight) +
                          std::labs(static_cast<long>(numerator / std::max(denominator, 1)) - kDefaultRate);
    if (best == nullptr || distance < best_distance) {
      if (best != nullptr) gst_structure_free(best);
      best = candidate;
      best_distance = distance;
    } else {
      gst_structure_free(candidate);
    }
  }
  gst_caps_unref(caps);
  GstCaps *fixed = gst_caps_new_empty();
  if (best != nullptr) gst_caps_append_structure(fixed, best);
  return GST_BASE_SRC_CLASS(tarqen_cam_src_parent_class)->fixate(src, fixed);
}

// The default negotiation, with a message that says what the camera offers when downstream takes
// none of it.
gboolean negotiate(GstBaseSrc *src) {
  if (GST_BASE_SRC_CLASS(tarqen_cam_src_parent_class)->negotiate(src)) return TRUE;
  // A pad being flushed fails to negotiate because the pipeline is stopping, which must not show
  // up as a format error.
  if (GST_PAD_IS_FLUSHING(GST_BASE_SRC_PAD(src))) return FALSE;
  SourceState &state = state_of(src);
  std::string offered;
  {
    MutexLock lock(state.mutex);
    // With the offers unknown there is nothing to name, so the failure is left to the base class
    // to report.
    if (!state.offers) return FALSE;
    offered = offers_text(*state.offers);
  }
  // Without a filter the peer answers with all it accepts, which goes into the details of the
  // error. The lock is already released, as bus handlers may run within the post itself.
  GstCaps *asked = gst_pad_peer_query_caps(GST_BASE_SRC_PAD(src), nullptr);
  gchar *asked_text = gst_caps_to_string(asked);
  GST_ELEMENT_ERROR(src, STREAM, FORMAT,
                    ("The camera does not offer what the pipeline asks for; it offers %s.", offered.c_str()),
                    ("asked for: %s", asked_text));
  g_free(asked_text);
  gst_caps_unref(asked);
  return FALSE;
}

gboolean set_caps(GstBaseSrc *src, GstCaps *caps) {
  SourceState &state = state_of(src);
  const GstStructure *chosen = gst_caps_get_structure(caps, 0);
  Mode mode{0, 0, 0};
  int numerator = 0, denominator = 1;
  if (!gst_structure_get_int(chosen, "width", &mode.width) || !gst_structure_get_int(chosen, "height", &mode.height) ||
      !gst_structure_get_fraction(chosen, "framerate", &numerator, &denominator) || numerator <= 0 ||
      denominator <= 0) {
    return FALSE;
  }
  // The library takes whole rates, so the fraction is rounded to the nearest: 30000/1001 gives
  // 30500 / 1001 = 30, and 15/2 gives 16 / 2 = 8.
  mode.fps = (numerator + denominator / 2) / denominator;
  bool changed = false;
  {
    MutexLock lock(state.mutex);
    // Negotiating the same mode again leaves a running connection alone; just a real difference
    // restarts it.
    changed = mode.width != state.mode.width || mode.height != state.mode.height || mode.fps != state.mode.fps;
    state.mode = mode;
  }
  // A new size mid-stream: the library negotiates only when it connects.
  if (changed && state.started) {
    // With started false, the next create() opens a new connection in the new mode, whose pictures
    // are numbered from 1 again.
    tarqen_gst::stop();
    state.started = false;
  }
  // The latency is one frame interval and so depends on the rate; the message makes the pipeline
  // ask for it again.
  if (changed) gst_element_post_message(GST_ELEMENT(src), gst_message_new_latency(GST_OBJECT(src)));
  return TRUE;
}

// A picture is timed at its arrival, so the one-frame slot adds up to one frame interval.
gboolean query(GstBaseSrc *src, GstQuery *query) {
  if (GST_QUERY_TYPE(query) == GST_QUERY_LATENCY) {
    SourceState &state = state_of(src);
    int fps = 0;
    {
      MutexLock lock(state.mutex);
      fps = state.mode.fps;
    }
    if (fps <= 0) return FALSE;
    // At 30 fps this is 33333333 ns. Minimum and maximum are equal because a single picture is
    // held: a newer one replaces it instead of queueing behind it.
    const GstClockTime interval = gst_util_uint64_scale_int(GST_SECOND, 1, fps);
    gst_query_set_latency(query, TRUE, interval, interval);
    return TRUE;
  }
  return GST_BASE_SRC_CLASS(tarqen_cam_src_parent_class)->query(src, query);
}

gboolean start(GstBaseSrc *src) {
  SourceState &state = state_of(src);
  // The camera is not opened here, since the mode is known only after set_caps; create() does
  // that. This just resets what belongs to one run.
  state.last_pts = GST_CLOCK_TIME_NONE;
  state.last_number = 0;
  state.camera_set_up = false;
  tarqen_gst::set_flushing(false);
  return TRUE;
}

gboolean stop(GstBaseSrc *src) {
  SourceState &state = state_of(src);
  if (state.started) {
    // GstBaseSrc calls this once the streaming thread has stopped, so started can be read and
    // changed without the lock.
    if (!tarqen_gst::stop()) GST_WARNING_OBJECT(src, "the library had not given the camera back within 5 seconds");
    state.started = false;
  }
  {
    MutexLock lock(state.mutex);
    // Forgetting the mode makes the next set_caps see a change, so a new run announces its latency
    // again.
    state.mode = Mode{0, 0, 0};
  }
  return TRUE;
}

gboolean unlock(GstBaseSrc *) {
  // next_frame waits in slices of 50 ms and looks at this flag between them, so a blocked create()
  // comes back shortly with GST_FLOW_FLUSHING. The flag stays on until unlock_stop or start clears
  // it.
  tarqen_gst::set_flushing(true);
  return TRUE;
}

gboolean unlock_stop(GstBaseSrc *) {
  tarqen_gst::set_flushing(false);
  return TRUE;
}

// The running time at which the picture arrived: its age on the monotonic clock, taken from the
// pipeline clock's present.
GstClockTime arrival_running_time(GstElement *element, std::int64_t arrival_ns) {
  // The pipeline clock may be another than the monotonic one, such as a sound card's, so the
  // arrival time cannot be used directly, but an age holds on both. With the clock at 10 s, an age
  // of 20 ms and a base time of 4 s, the result is 5.98 s.
  GstClock *clock = gst_element_get_clock(element);
  if (clock == nullptr) return GST_CLOCK_TIME_NONE;
  const GstClockTime now = gst_clock_get_time(clock);
  gst_object_unref(clock);
  const GstClockTime base = gst_element_get_base_time(element);
  // g_get_monotonic_time counts microseconds, hence the factor of 1000. An arrival that seems to
  // lie in the future counts as age 0.
  const std::int64_t age = std::max<std::int64_t>(g_get_monotonic_time() * 1000 - arrival_ns, 0);
  // The times are unsigned, so both subtractions are guarded: a picture older than the clock's
  // zero or the base time gets 0 instead of wrapping to a huge value.
  const GstClockTime arrived = now > static_cast<GstClockTime>(age) ? now - age : 0;
  return arrived > base ? arrived - base : 0;
}

GstFlowReturn create(GstPushSrc *push_src, GstBuffer **out) {
  auto *self = TARQEN_CAM_SRC(push_src);
  SourceState &state = *self->state;
  Mode mode{};
  bool reconnect = false;
  std::string device;
  {
    // Copied once per call, so the lock is not held while next_frame waits for a picture.
    MutexLock lock(state.mutex);
    mode = state.mode;
    reconnect = state.reconnect;
    device = state.device;
  }
  if (!state.started) {
    // Returns at once and leaves opening the camera to the background; next_frame below does the
    // waiting and reports a connection that failed.
    tarqen_gst::start(GST_ELEMENT(self), &state, mode, reconnect);
    state.started = true;
    state.camera_set_up = false;
  }
  tarqen_gst::Frame frame;
  switch (tarqen_gst::next_frame(frame)) {
    case tarqen_gst::Wait::Flushing: return GST_FLOW_FLUSHING;
    case tarqen_gst::Wait::Lost:
      GST_ELEMENT_ERROR(self, RESOURCE, NOT_FOUND, ("Camera disconnected: the camera left the bus."),
                        ("set reconnect=true to wait for it to come back"));
      return GST_FLOW_ERROR;
    case tarqen_gst::Wait::Failed: post_connection_error(self, tarqen_gst::failure(), device); return GST_FLOW_ERROR;
    case tarqen_gst::Wait::Frame: break;
  }
  if (!state.camera_set_up) {
    // A picture has arrived, so camera_ready() answers true from here on unless the camera leaves,
    // and the controls can be read and written.
    set_up_camera(state);
    state.camera_set_up = true;
  } else {
    send_pending_controls(state);
  }
  GstBuffer *buffer = frame.buffer;
  GstClockTime pts = arrival_running_time(GST_ELEMENT(self), frame.arrival_ns);
  // Two pictures handed over within the clock's resolution still come in order.
  if (GST_CLOCK_TIME_IS_VALID(pts) && GST_CLOCK_TIME_IS_VALID(state.last_pts) && pts <= state.last_pts) {
    // One nanosecond later is enough to keep timestamps strictly rising. Without a clock the time
    // is invalid and the check is skipped.
    pts = state.last_pts + 1;
  }
  GST_BUFFER_PTS(buffer) = pts;
  GST_BUFFER_DTS(buffer) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DURATION(buffer) = gst_util_uint64_scale_int(GST_SECOND, 1, mode.fps);
  // Pictures are numbered from 1, so the first one covers offsets 0 to 1 and the subtraction
  // cannot wrap.
  GST_BUFFER_OFFSET(buffer) = frame.number - 1;
  GST_BUFFER_OFFSET_END(buffer) = frame.number;
  // Marks a break when the camera came back, when pictures were passed over, or when a restarted
  // connection counts from 1 again. After 7, number 10 means 2 dropped; the inner check keeps a
  // restarted, lower number from wrapping the subtraction.
  if (frame.after_return || frame.number != state.last_number + 1) {
    GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    if (frame.number > state.last_number + 1) {
      GST_DEBUG_OBJECT(self, "%" G_GUINT64_FORMAT " picture(s) dropped", frame.number - state.last_number - 1);
    }
  }
  state.last_pts = pts;
  state.last_number = frame.number;
  *out = buffer;
  return GST_FLOW_OK;
}

void tarqen_cam_src_finalize(GObject *object) {
  auto *self = TARQEN_CAM_SRC(object);
  // Releases the list together with the reference held on each channel. The parent's finalize
  // comes last, since self is gone after it.
  g_list_free_full(self->state->channels, g_object_unref);
  delete self->state;
  G_OBJECT_CLASS(tarqen_cam_src_parent_class)->finalize(object);
}

// ---- GstColorBalance ----

const Control *balance_control(GstColorBalanceChannel *channel) {
  // Channels are told apart by label alone, so a channel with an unknown label yields null, which
  // set_value ignores and get_value answers with 0.
  for (const auto &[label, name] : kBalanceChannels) {
    if (g_strcmp0(channel->label, label) == 0) return tarqen_session::find_control(name);
  }
  return nullptr;
}

// The element keeps ownership of the list; callers must neither change nor free it.
const GList *list_channels(GstColorBalance *balance) { return state_of(balance).channels; }

void set_value(GstColorBalance *balance, GstColorBalanceChannel *channel, gint value) {
  const Control *control = balance_control(channel);
  if (control == nullptr) return;
  set_control(state_of(balance), *control, value);
  gst_color_balance_value_changed(balance, channel, value);
}

gint get_value(GstColorBalance *balance, GstColorBalanceChannel *channel) {
  const Control *control = balance_control(channel);
  if (control == nullptr) return 0;
  return get_control(state_of(balance), *control).value_or(0);
}

GstColorBalanceType get_balance_type(GstColorBalance *) { return GST_COLOR_BALANCE_HARDWARE; }

void color_balance_init(GstColorBalanceInterface *iface) {
  iface->list_channels = list_channels;
  iface->set_value = set_value;
  iface->get_value = get_value;
  iface->get_balance_type = get_balance_type;
}

}  // namespace

static void tarqen_cam_src_class_init(TarqenCamSrcClass *klass) {
  auto *object_class = G_OBJECT_CLASS(klass);
  auto *element_class = GST_ELEMENT_CLASS(klass);
  auto *base_class = GST_BASE_SRC_CLASS(klass);
  object_class->set_property = tarqen_cam_src_set_property;
  object_class->get_property = tarqen_cam_src_get_property;
  object_class->finalize = tarqen_cam_src_finalize;

  g_object_class_install_property(
      object_class, PROP_DEVICE,
      g_param_spec_string("device", "Device",
                          "Which camera, as tarqen_cam_ctl --device takes it: serial:S, port:B-P.P or id:VVVV:PPPP, "
                          "comma-separated; empty: TARQEN_CAM_DEVICE, or the first camera",
                          "", static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(
      object_class, PROP_RECONNECT,
      g_param_spec_boolean(
          "reconnect", "Reconnect",
          "Wait for a camera that is not there yet or leaves, and stream again when it is back "
          "(off: a camera that leaves ends the stream with an error)",
          FALSE, static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_PLAYING)));
  g_object_class_install_property(
      object_class, PROP_FIRMWARE_VERSION,
      g_param_spec_string("firmware-version", "Firmware version",
                          "The camera's firmware version, 16 hex digits (empty until the camera was open)", "",
                          static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(
      object_class, PROP_FRAMES_DROPPED,
      g_param_spec_uint64("frames-dropped", "Frames dropped",
                          "Pictures the pipeline did not take before the next one arrived, since the stream started", 0,
                          G_MAXUINT64, 0, static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property(
      object_class, PROP_FRAMES_BROKEN,
      g_param_spec_uint64("frames-broken", "Frames broken",
                          "Frames the camera sent that were no whole JPEG of the negotiated size (cut short, damaged, "
                          "another size), left out of the stream, since the stream started",
                          0, G_MAXUINT64, 0, static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS)));
  const auto &controls = tarqen_session::all_controls();
  for (std::size_t i = 0; i < controls.size(); ++i) {
    // Installing in table order is what lets set_property and get_property compute the control
    // from the id, so the table's order and size must not change while the process runs.
    g_object_class_install_property(object_class, static_cast<guint>(PROP_FIRST_CONTROL + i),
                                    control_spec(controls[i]));
  }

  // An action signal is meant to be emitted by the application, by name; trigger_focus runs as its
  // class handler and its gboolean becomes the result of the emission.
  g_signal_new_class_handler("trigger-focus", G_TYPE_FROM_CLASS(klass),
                             static_cast<GSignalFlags>(G_SIGNAL_RUN_LAST | G_SIGNAL_ACTION), G_CALLBACK(trigger_focus),
                             nullptr, nullptr, nullptr, G_TYPE_BOOLEAN, 0);

  gst_element_class_set_static_metadata(element_class, "tarqen_cam camera source", "Source/Video",
                                        "The camera's pictures as JPEG, its controls and its status events",
                                        "tarqen_cam maintainers <tarqen-cam@example.org>");
  gst_element_class_add_static_pad_template(element_class, &src_template);
  element_class->change_state = change_state;

  base_class->get_caps = get_caps;
  base_class->fixate = fixate;
  base_class->negotiate = negotiate;
  base_class->set_caps = set_caps;
  base_class->query = query;
  base_class->start = start;
  base_class->stop = stop;
  base_class->unlock = unlock;
  base_class->unlock_stop = unlock_stop;
  GST_PUSH_SRC_CLASS(klass)->create = create;

  // Marks the enum as part of the plugin's public interface, so that GStreamer's tools and
  // documentation list its values.
  gst_type_mark_as_plugin_api(power_line_type(), static_cast<GstPluginAPIFlags>(0));
}

static void tarqen_cam_src_init(TarqenCamSrc *self) {
  self->state = new SourceState(self);
  SourceState &state = *self->state;
  const std::size_t count = tarqen_session::all_controls().size();
  {
    MutexLock lock(state.mutex);
    // The three vectors get one slot per control here, before any property can be set, as the code
    // above indexes them without a size check.
    state.pending.assign(count, std::nullopt);
    state.known.assign(count, std::nullopt);
    state.ranges.assign(count, std::nullopt);
  }
  for (const auto &[label, name] : kBalanceChannels) {
    // Each name in kBalanceChannels must stand in the control table, because the result is
    // dereferenced without a test here and in set_up_camera.
    const Control *control = tarqen_session::find_control(name);
    auto *channel = GST_COLOR_BALANCE_CHANNEL(g_object_new(GST_TYPE_COLOR_BALANCE_CHANNEL, nullptr));
    channel->label = g_strdup(label);
    // Until the camera has been open, a channel shows the range the library can carry;
    // set_up_camera narrows it to the camera's own.
    channel->min_value = property_spec(*control).carried_min;
    channel->max_value = property_spec(*control).carried_max;
    state.channels = g_list_append(state.channels, channel);
  }
  // As a live source the element gives no picture in PAUSED: the base class holds create() back
  // until PLAYING, so the camera starts streaming only then.
  gst_base_src_set_live(GST_BASE_SRC(self), TRUE);
  // Buffers are stamped in running time, so the segment must be in time format as well.
  gst_base_src_set_format(GST_BASE_SRC(self), GST_FORMAT_TIME);
}
