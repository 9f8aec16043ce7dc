// The Python module tarqen_cam: the camera as a context manager, frames as numpy arrays, the
// controls under tarqen_cam_ctl's names, the status events, errors as exceptions.
//
// Python state (the Camera objects, the callback, the counters) is touched with the GIL held. The
// GIL is let go for everything that waits or works: waiting for the stream, a frame or an event,
// the decode, every exchange with the camera. Waits run in slices of kSlice so that Ctrl-C
// (PyErr_CheckSignals, which needs the GIL) ends them within that time.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "camera_session.h"
#include "controls.h"
#include "decode.h"
#include "formats.h"
#include "lean_decode.h"
#include "mjpeg.h"
#include "tarqen_cam.h"

namespace py = pybind11;

namespace tarqen_py {
namespace {

using namespace std::chrono_literals;
using tarqen_session::Clock;
using tarqen_session::Event;
using tarqen_session::OpenResult;
using tarqen_session::StreamMode;
using tarqen_session::WaitResult;

constexpr auto kSlice = 50ms;
// The worker ends within a second of a stop (its poll sleeps one second); this bounds a worker
// stuck in a camera that stopped answering.
constexpr auto kReleaseTimeout = 10000ms;

QuorvaApi api;
// The process's one connection to the camera, which the Camera object holding it opens. Never
// destroyed, as the library's state it stands for.
tarqen_session::Session &session = *new tarqen_session::Session(api);

// The exception classes, made once at import and kept for the life of the process.
PyObject *camera_error;
PyObject *no_camera_error;
PyObject *in_use_error;
PyObject *refused_error;
PyObject *timeout_error;
PyObject *closed_error;
PyObject *lost_error;
py::object *device_type;

// The result types, namedtuples made at import.
py::object *event_type;
py::object *format_type;
py::object *control_info_type;

[[noreturn]] void raise(PyObject *type, const std::string &message) {
  PyErr_SetString(type, message.c_str());
  throw py::error_already_set();
}

std::string seconds_text(double seconds) {
  std::ostringstream text;
  text << seconds << " s";
  return text.str();
}

// A timeout in seconds from Python; infinity waits for ever.
Clock::time_point deadline_after(double seconds) {
  if (std::isnan(seconds) || seconds < 0) throw py::value_error("timeout must be a number of seconds, 0 or more");
  return tarqen_session::deadline_after(seconds);
}

void check_signals() {
  if (PyErr_CheckSignals() != 0) throw py::error_already_set();
}

// Runs `step(until)` without the GIL in slices up to `deadline`, looking at signals in between,
// until it gives an answer; nothing when the deadline passed first.
template <typename Step>
auto wait_sliced(Clock::time_point deadline, Step step) -> decltype(step(deadline)) {
  for (;;) {
    const Clock::time_point until = std::min(deadline, Clock::now() + kSlice);
    decltype(step(deadline)) answer;
    {
      py::gil_scoped_release unlocked;
      answer = step(until);
    }
    if (answer) return answer;
    check_signals();
    if (Clock::now() >= deadline) return answer;
  }
}

// "brightness" for "brightness", "focus-position" for "focus_position" or "focus-position".
const tarqen_session::Control *find_control(std::string name) {
  std::replace(name.begin(), name.end(), '_', '-');
  return tarqen_session::find_control(name);
}

std::string python_name(const tarqen_session::Control &control) {
  std::string name = control.name;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
}

// An event as Python sees it: Event(name, value), the status events under their names with
// underscores ("focus_status"), the camera's loss and return as "camera_lost" (value 0) and
// "camera_back" (value 1).
py::object python_event(const Event &event) {
  std::string name = event.name;
  switch (event.kind) {
    case Event::Kind::Status: std::replace(name.begin(), name.end(), '-', '_'); break;
    case Event::Kind::CameraLost: name = "camera_lost"; break;
    case Event::Kind::CameraBack: name = "camera_back"; break;
  }
  return (*event_type)(name, event.value);
}

py::object to_python(const tarqen_session::Control &control, std::int32_t value) {
  switch (control.type) {
    case tarqen_session::ValueType::Number: return py::int_(value);
    case tarqen_session::ValueType::Switch: return py::bool_(value != 0);
    case tarqen_session::ValueType::PowerLine: break;
  }
  return py::str(tarqen_session::value_text(control, value));
}

// A value to set: `value` when it fits the 32 bits controls are carried in; a whole number beyond
// them is outside every range. `text` shows it in messages.
struct Wanted {
  std::optional<std::int32_t> value;
  std::string text;
};

// Decimal digits with a sign or none: a number parse_value refuses only for its size.
bool whole_number_text(const std::string &text) {
  const std::size_t digits = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
  return text.size() > digits && std::all_of(text.begin() + static_cast<std::ptrdiff_t>(digits), text.end(),
                                             [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// A value as Python gives it (the table in python/README.md): a number as a whole number of any size
// (an int or anything with __index__, as numpy's integers, but not a bool), a switch as a bool, 0 or
// 1, the power-line mode as "off" or "50hz"; the text tarqen_cam_ctl takes is accepted for each.
Wanted from_python(const tarqen_session::Control &control, const py::handle &value) {
  const std::string name = python_name(control);
  const bool is_switch = control.type == tarqen_session::ValueType::Switch;
  if (py::isinstance<py::str>(value)) {
    const std::string text = value.cast<std::string>();
    const tarqen_session::ParsedValue parsed = tarqen_session::parse_value(control, text);
    if (parsed.value) return {parsed.value, std::to_string(*parsed.value)};
    if (control.type == tarqen_session::ValueType::Number && whole_number_text(text)) return {std::nullopt, text};
    throw py::value_error(name + ": " + parsed.error);
  }
  if (control.type == tarqen_session::ValueType::PowerLine) throw py::type_error(name + ": give 'off' or '50hz'");
  if (!is_switch && PyBool_Check(value.ptr())) throw py::type_error(name + ": give an int, not a bool");
  if (!PyIndex_Check(value.ptr())) throw py::type_error(name + (is_switch ? ": give True or False" : ": give an int"));
  const auto number = py::reinterpret_steal<py::int_>(PyNumber_Index(value.ptr()));
  if (!number) throw py::error_already_set();
  int overflow = 0;
  const long long small = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  Wanted wanted;
  if (overflow == 0 && small >= std::numeric_limits<std::int32_t>::min() &&
      small <= std::numeric_limits<std::int32_t>::max()) {
    wanted.value = static_cast<std::int32_t>(small);
  }
  if (overflow == 0) {
    wanted.text = std::to_string(small);
  } else if (PyObject *digits = PyObject_Str(number.ptr())) {
    wanted.text = py::reinterpret_steal<py::str>(digits).cast<std::string>();
  } else {
    // Longer than Python writes out (sys.get_int_max_str_digits).
    PyErr_Clear();
    wanted.text = "a number of " + py::str(number.attr("bit_length")()).cast<std::string>() + " bits";
  }
  if (is_switch && wanted.value != 0 && wanted.value != 1)
    throw py::value_error(name + ": " + wanted.text + " is not on or off");
  return wanted;
}

struct FormatEntry {
  std::string format;
  int width;
  int height;
  std::vector<int> fps;
};

// The camera's format list; the library opens and closes the camera for it, so it is asked while
// no connection runs. Nothing when there is no camera or it could not be opened.
std::optional<std::vector<FormatEntry>> query_formats() {
  const uvc_format_desc_t *formats = api.getStreamFormat();
  if (formats == nullptr) return std::nullopt;
  std::vector<FormatEntry> entries;
  for (const uvc_format_desc_t *format = formats; format != nullptr; format = format->next) {
    for (const uvc_frame_desc_t *frame = format->frame_descs; frame != nullptr; frame = frame->next) {
      entries.push_back(
          {tarqen_session::format_name(*format), frame->wWidth, frame->wHeight, tarqen_session::frame_rates(*frame)});
    }
  }
  return entries;
}

enum class FrameKind { Bgr, Rgb, Jpeg };

class Camera;
// The Camera object that holds the process's camera, if any (the library drives one per process).
Camera *holder = nullptr;

// The process whose connection the library's state and the frame slot describe: set when a Camera
// starts one, cleared once it has ended. A child made by fork inherits that state but none of the
// threads behind it (the library's worker, libuvc's, the events'), and maybe a lock one of them
// held at the fork: it touches neither the library nor the connection.
std::atomic<pid_t> connection_process{0};

// The process this one was forked from while its connection ran, if it was.
std::optional<pid_t> forked_from() {
  const pid_t owner = connection_process.load();
  if (owner == 0 || owner == getpid()) return std::nullopt;
  return owner;
}

std::string forked_text(pid_t owner) {
  return "the camera belongs to process " + std::to_string(owner) +
         ", which this process was forked from: a forked process cannot use it";
}

class Camera {
 public:
  Camera(int width, int height, int fps, double timeout, bool verbose, bool reconnect,
         std::optional<std::string> device)
      : mode_{width, height, fps},
        timeout_(timeout),
        verbose_(verbose),
        reconnect_(reconnect),
        device_(std::move(device)) {
    if (width <= 0 || height <= 0 || fps <= 0) throw py::value_error("width, height and fps must be positive");
    deadline_after(timeout_);
    claim();
  }

  ~Camera() {
    try {
      close();
    } catch (py::error_already_set &error) {
      error.discard_as_unraisable("tarqen_cam.Camera.__del__");
    } catch (...) {}
  }

  Camera(const Camera &) = delete;
  Camera &operator=(const Camera &) = delete;

  void open() {
    refuse_if_forked();
    if (open_) return;
    claim();
    // The choice applies from the next format query and connection; None goes back to the default
    // (the TARQEN_CAM_DEVICE variable, or the first camera).
    if (!tarqen_session::choose_device(device_)) {
      throw py::value_error("device: '" + *device_ +
                            "' is no camera choice (serial:S, port:1-1.3, id:VVVV:PPPP, comma-separated)");
    }
    // The size and rate are checked against what the camera offers before anything is started, so
    // a mistyped size names the choices instead of failing somewhere in the negotiation.
    std::optional<std::vector<FormatEntry>> formats;
    {
      py::gil_scoped_release unlocked;
      formats = query_formats();
    }
    if (formats) {
      check_mode(*formats);
      formats_ = std::move(*formats);
    }
    const Clock::time_point deadline = deadline_after(timeout_);
    connection_process.store(getpid());
    {
      py::gil_scoped_release unlocked;
      tarqen_session::Options options;
      options.mode = mode_;
      options.verbose = verbose_;
      options.reconnect = reconnect_;
      session.open(options);
    }
    std::optional<OpenResult> result;
    try {
      result = wait_sliced(deadline, [](Clock::time_point until) { return session.wait_connected(until); });
    } catch (...) {
      give_back();
      throw;
    }
    if (result == OpenResult::Connected) {
      open_ = true;
      frames_skipped_ = frames_damaged_ = last_frame_ = 0;
      start_dispatcher();
      return;
    }
    give_back();
    switch (result.value_or(OpenResult::Connected)) {
      case OpenResult::NoCamera:
        raise(no_camera_error, device_ ? "no camera matches '" + *device_ + "'" : std::string("no camera found"));
      case OpenResult::OpenRefused:
        switch (tarqen_session::refusal()) {
          case tarqen_session::Refusal::InUse: raise(in_use_error, "the camera is in use by another program");
          case tarqen_session::Refusal::NoPermission:
            raise(refused_error, "the camera was found but could not be opened: no permission (see the udev rule)");
          case tarqen_session::Refusal::Other: raise(refused_error, "the camera was found but could not be opened");
        }
        break;
      case OpenResult::StreamRefused:
        raise(refused_error, "the camera refused to start streaming MJPEG " + mode_text());
      // Still on its way at the deadline.
      case OpenResult::Connected: break;
    }
    // Reconnecting, the library waits for a camera that is not there, or that another program holds,
    // instead of giving up.
    if (reconnect_ && !session.camera_found())
      raise(no_camera_error, "no camera found within " + seconds_text(timeout_));
    if (reconnect_ && tarqen_session::refusal() == tarqen_session::Refusal::InUse) {
      raise(in_use_error, "the camera is in use by another program (waited " + seconds_text(timeout_) + ")");
    }
    raise(timeout_error, "the camera did not start streaming within " + seconds_text(timeout_));
  }

  void close() {
    forked();
    if (std::this_thread::get_id() == dispatcher_id_) {
      raise(camera_error, "close() cannot be called from an event callback, which runs while the camera is open");
    }
    if (open_) {
      open_ = false;
      give_back();
    }
    if (holder == this) holder = nullptr;
  }

  bool is_open() const { return open_ && !forked_from(); }

  // With `scale` (1, 2 or 4) a picture is decoded the lean way at that scale (lean_decode.h).
  py::object read(std::optional<double> timeout, FrameKind kind, std::optional<int> scale = std::nullopt) {
    if (scale && !tarqen_mjpeg::valid_scale(*scale)) throw py::value_error("scale must be 1, 2 or 4");
    require_open();
    const double seconds = timeout.value_or(timeout_);
    const Clock::time_point deadline = deadline_after(seconds);
    // Per thread: the buffer goes back to the frame slot at each take, and two threads reading at
    // once must not share it.
    thread_local tarqen_session::Frame raw;
    for (;;) {
      const std::optional<WaitResult> got =
          wait_sliced(deadline, [](Clock::time_point until) -> std::optional<WaitResult> {
            const WaitResult result = session.take_frame(raw, until);
            if (result == WaitResult::TimedOut) return std::nullopt;
            return result;
          });
      if (!got) {
        raise(timeout_error,
              "no whole frame arrived within " + seconds_text(seconds) +
                  (frames_damaged_ > 0 ? " (" + std::to_string(frames_damaged_) + " damaged so far)" : ""));
      }
      if (*got == WaitResult::Closed) raise(closed_error, "the camera was closed");
      if (*got == WaitResult::Lost)
        raise(lost_error, "the camera left the bus (reconnect=True waits for it to come back)");
      if (raw.number > last_frame_ + 1) frames_skipped_ += raw.number - last_frame_ - 1;
      last_frame_ = raw.number;
      py::object frame = kind == FrameKind::Jpeg ? whole_jpeg(raw.bytes) : decoded(raw.bytes, kind, scale);
      if (!frame.is_none()) return frame;
      ++frames_damaged_;
      // A stream of damaged frames never lets a slice end empty, where signals are looked at.
      check_signals();
    }
  }

  std::uint64_t frames_skipped() const { return frames_skipped_; }
  std::uint64_t frames_damaged() const { return frames_damaged_; }

  // ---- Controls ----

  py::object get_control(const std::string &name) {
    const tarqen_session::Control &control = known_control(name);
    require_open();
    return to_python(control, read_control(control, QUORVA_QUERY_CURRENT));
  }

  void set_control(const std::string &name, const py::handle &value) {
    const tarqen_session::Control &control = known_control(name);
    const Wanted asked = from_python(control, value);
    require_open();
    // A control whose range the camera does not give takes any value its 32 bits carry.
    std::int32_t min = std::numeric_limits<std::int32_t>::min();
    std::int32_t max = std::numeric_limits<std::int32_t>::max();
    if (control.checked_range) {
      min = read_control(control, QUORVA_QUERY_MINIMUM);
      max = read_control(control, QUORVA_QUERY_MAXIMUM);
    }
    if (!asked.value || *asked.value < min || *asked.value > max) {
      throw py::value_error(python_name(control) + ": " + asked.text + " is outside " + std::to_string(min) + ".." +
                            std::to_string(max));
    }
    const std::int32_t wanted = *asked.value;
    {
      py::gil_scoped_release unlocked;
      control.write(api, wanted);
    }
    // The exposure shows in a later status report; each read runs a status query.
    const Clock::time_point deadline = deadline_after(control.reported_later ? timeout_ : 0);
    std::int32_t reported = read_control(control, QUORVA_QUERY_CURRENT);
    while (reported != wanted && Clock::now() < deadline) {
      wait_sliced(std::min(deadline, Clock::now() + 200ms), [](Clock::time_point until) {
        std::this_thread::sleep_until(until);
        return false;
      });
      reported = read_control(control, QUORVA_QUERY_CURRENT);
    }
    if (reported != wanted) {
      raise(refused_error, python_name(control) + ": the camera reports " +
                               tarqen_session::value_text(control, reported) + ", not " +
                               tarqen_session::value_text(control, wanted) +
                               (control.reported_later ? " after " + seconds_text(timeout_) : std::string()));
    }
  }

  py::object control_info(const std::string &name) {
    const tarqen_session::Control &control = known_control(name);
    require_open();
    return (*control_info_type)(python_name(control), to_python(control, read_control(control, QUORVA_QUERY_CURRENT)),
                                to_python(control, read_control(control, QUORVA_QUERY_DEFAULT)),
                                to_python(control, read_control(control, QUORVA_QUERY_MINIMUM)),
                                to_python(control, read_control(control, QUORVA_QUERY_MAXIMUM)));
  }

  void trigger_focus() {
    require_open();
    py::gil_scoped_release unlocked;
    api.startFocus();
  }

  std::string firmware_version() {
    require_open();
    std::uint8_t version[8] = {};
    {
      py::gil_scoped_release unlocked;
      api.getFirmwareVersion(version);
    }
    // The library hands out eight zero bytes when the camera does not answer.
    if (std::all_of(std::begin(version), std::end(version), [](std::uint8_t b) { return b == 0; })) {
      raise(refused_error, "the camera did not answer the firmware query");
    }
    char hex[17] = {};
    for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", version[i]);
    return hex;
  }

  py::list formats() {
    refuse_if_forked();
    if (!open_) {
      std::optional<std::vector<FormatEntry>> asked;
      {
        py::gil_scoped_release unlocked;
        asked = query_formats();
      }
      if (!asked) raise(no_camera_error, "no camera found, or it could not be opened");
      formats_ = std::move(*asked);
    }
    py::list list;
    for (const FormatEntry &entry : formats_) {
      list.append((*format_type)(entry.format, entry.width, entry.height, py::tuple(py::cast(entry.fps))));
    }
    return list;
  }

  // ---- Status events ----

  py::object next_event(Clock::time_point deadline) {
    refuse_if_forked();
    const std::optional<Event> event =
        wait_sliced(deadline, [](Clock::time_point until) { return session.take_event(until); });
    if (!event) return py::none();
    return python_event(*event);
  }

  std::uint64_t events_dropped() {
    refuse_if_forked();
    return session.events_dropped();
  }

  py::object callback() const { return callback_; }
  void set_callback(py::object callback) {
    if (!callback.is_none() && !PyCallable_Check(callback.ptr()))
      throw py::type_error("on_event must be callable or None");
    forked();
    const bool removed = callback.is_none();
    callback_ = std::move(callback);
    if (!removed) {
      if (open_) start_dispatcher();
      return;
    }
    // Without a callback the events stay in the queue for events(); the dispatcher ends once it has
    // delivered what it holds (at once when this runs on it, from inside the callback).
    stop_now_.store(true);
    if (std::this_thread::get_id() != dispatcher_id_) join_dispatcher();
  }

  StreamMode mode() const { return mode_; }
  bool reconnect() const { return reconnect_; }
  std::optional<std::string> device() const { return device_; }
  double timeout() const { return timeout_; }

  std::string mode_text() const {
    return std::to_string(mode_.width) + "x" + std::to_string(mode_.height) + " at " + std::to_string(mode_.fps) +
           " fps";
  }

 private:
  void claim() {
    if (const std::optional<pid_t> owner = forked_from()) raise(in_use_error, forked_text(*owner));
    if (holder == this) return;
    if (holder != nullptr) {
      raise(in_use_error, "another Camera object of this process holds the camera (one per process); close it first");
    }
    holder = this;
  }

  // In a process forked from the one that opened this camera, the camera is closed here without
  // touching the connection; the events' thread is the parent's, so its handle is kept for ever,
  // neither joined nor destroyed. Gives the process it was forked from.
  std::optional<pid_t> forked() {
    const std::optional<pid_t> owner = forked_from();
    if (owner) {
      open_ = false;
      if (dispatcher_.joinable()) new std::thread(std::move(dispatcher_));
      dispatcher_id_ = {};
    }
    return owner;
  }

  void refuse_if_forked() {
    if (const std::optional<pid_t> owner = forked()) raise(closed_error, forked_text(*owner));
  }

  void require_open() {
    refuse_if_forked();
    if (!open_) raise(closed_error, "the camera is not open (use `with Camera() as camera:` or open())");
  }

  const tarqen_session::Control &known_control(const std::string &name) const {
    const tarqen_session::Control *control = find_control(name);
    if (control == nullptr) {
      std::string names;
      for (const tarqen_session::Control &c : tarqen_session::all_controls())
        names += (names.empty() ? "" : ", ") + python_name(c);
      throw py::key_error("unknown control '" + name + "' (controls: " + names + ")");
    }
    return *control;
  }

  std::int32_t read_control(const tarqen_session::Control &control, int kind) const {
    std::optional<std::int32_t> value;
    {
      py::gil_scoped_release unlocked;
      value = control.read(api, kind);
    }
    if (!value) raise(refused_error, python_name(control) + ": the camera did not answer");
    return *value;
  }

  void check_mode(const std::vector<FormatEntry> &formats) const {
    std::string offered;
    for (const FormatEntry &entry : formats) {
      if (entry.format != "MJPEG") continue;
      std::string rates;
      for (int rate : entry.fps) rates += (rates.empty() ? "" : ",") + std::to_string(rate);
      offered += (offered.empty() ? "" : ", ") + std::to_string(entry.width) + "x" + std::to_string(entry.height) +
                 " " + rates;
      if (entry.width == mode_.width && entry.height == mode_.height &&
          std::find(entry.fps.begin(), entry.fps.end(), mode_.fps) != entry.fps.end()) {
        return;
      }
    }
    throw py::value_error("the camera offers no MJPEG " + mode_text() + " (MJPEG: " + offered + ")");
  }

  // The camera given back: the stream stopped, the library's worker ended, the callbacks' thread
  // done. The GIL is let go meanwhile, so the event callback can finish what it is doing.
  void give_back() {
    bool ended;
    {
      py::gil_scoped_release unlocked;
      ended = session.close(kReleaseTimeout);
    }
    // A worker stuck in a camera that stopped answering still holds the library's state.
    if (ended) connection_process.store(0);
    // The events of the last status query, made while closing, are delivered before it ends.
    stop_when_drained_.store(true);
    join_dispatcher();
    if (!ended) {
      PyErr_WarnEx(PyExc_RuntimeWarning, "tarqen_cam: the camera connection did not end within 10 s", 1);
    }
  }

  // Delivers the events to the callback, when there is one, on a thread of its own: never on the
  // library's threads (which would hold up the poll and the frames while Python runs) and never
  // while a lock of the library or of the frame slot is held.
  void start_dispatcher() {
    if (callback_.is_none()) return;
    if (dispatcher_.joinable()) {
      if (!stop_now_.load()) return;
      join_dispatcher();
    }
    stop_now_.store(false);
    stop_when_drained_.store(false);
    dispatcher_ = std::thread([this] {
      for (;;) {
        if (stop_now_.load()) return;
        std::optional<Event> event = session.take_event(Clock::now() + 100ms);
        if (!event) {
          if (stop_when_drained_.load()) return;
          continue;
        }
        py::gil_scoped_acquire locked;
        py::object callback = callback_;
        if (callback.is_none()) {
          // Removed while this event was being taken: it is the next one events() gives.
          session.return_event(std::move(*event));
          return;
        }
        try {
          callback(python_event(*event));
        } catch (py::error_already_set &error) {
          // Reported through sys.unraisablehook, as Python reports an exception it cannot raise in
          // the caller; the next events are delivered.
          error.discard_as_unraisable("tarqen_cam event callback");
        }
      }
    });
    dispatcher_id_ = dispatcher_.get_id();
  }

  // Waits for the dispatcher to end, without the GIL, which it may be waiting for.
  void join_dispatcher() {
    if (dispatcher_.joinable()) {
      py::gil_scoped_release unlocked;
      dispatcher_.join();
    }
    dispatcher_id_ = {};
  }

  py::object whole_jpeg(const std::vector<std::uint8_t> &jpeg) const {
    const std::optional<tarqen_mjpeg::JpegLayout> layout = tarqen_mjpeg::inspect_jpeg(jpeg.data(), jpeg.size());
    if (!layout || layout->width != mode_.width || layout->height != mode_.height) return py::none();
    const std::vector<std::uint8_t> whole = tarqen_mjpeg::complete_jpeg(jpeg.data(), *layout);
    return py::bytes(reinterpret_cast<const char *>(whole.data()), whole.size());
  }

  // The decoder writes straight into the array's memory; no picture is copied.
  py::object decoded(const std::vector<std::uint8_t> &jpeg, FrameKind kind, std::optional<int> scale) const {
    int width = 0, height = 0;
    if (!jpeg_size(jpeg, width, height) || width != mode_.width || height != mode_.height) return py::none();
    const int shown_width = scale ? tarqen_mjpeg::scaled_length(width, *scale) : width;
    const int shown_height = scale ? tarqen_mjpeg::scaled_length(height, *scale) : height;
    py::array_t<std::uint8_t> frame({shown_height, shown_width, 3});
    std::uint8_t *pixels = frame.mutable_data();
    std::string error;
    bool ok;
    {
      py::gil_scoped_release unlocked;
      if (scale) {
        // One per thread, as the frame buffer: two threads may read at once.
        thread_local tarqen_mjpeg::LeanDecoder lean;
        ok = lean.decode(jpeg.data(), jpeg.size(), width, height, *scale,
                         kind == FrameKind::Rgb ? tarqen_mjpeg::PixelOrder::Rgb : tarqen_mjpeg::PixelOrder::Bgr, pixels,
                         error);
      } else {
        ok =
            decode_jpeg(jpeg, width, height, kind == FrameKind::Rgb ? PixelOrder::Rgb : PixelOrder::Bgr, pixels, error);
      }
    }
    if (!ok) return py::none();
    return std::move(frame);
  }

  StreamMode mode_;
  double timeout_;
  bool verbose_;
  bool reconnect_;
  std::optional<std::string> device_;
  bool open_ = false;
  std::vector<FormatEntry> formats_;
  std::uint64_t last_frame_ = 0;
  std::uint64_t frames_skipped_ = 0;
  std::uint64_t frames_damaged_ = 0;
  py::object callback_ = py::none();
  std::thread dispatcher_;
  std::thread::id dispatcher_id_;
  // The callback was removed: the dispatcher ends after the event it is delivering.
  std::atomic<bool> stop_now_{false};
  // The camera was closed: the dispatcher ends once the queue is empty.
  std::atomic<bool> stop_when_drained_{false};
};

// for frame in camera: the newest frame each time; frames that came meanwhile are skipped and
// counted. Ends when the camera is closed.
class FrameIterator {
 public:
  FrameIterator(py::object camera, FrameKind kind, std::optional<double> timeout)
      : camera_(std::move(camera)), kind_(kind), timeout_(timeout), skipped_at_start_(cam().frames_skipped()) {}

  py::object next() {
    try {
      return cam().read(timeout_, kind_);
    } catch (py::error_already_set &error) {
      // A forked process is told why it has no frames, rather than seeing the iteration end.
      if (error.matches(closed_error) && !forked_from()) throw py::stop_iteration();
      throw;
    }
  }

  std::uint64_t skipped() { return cam().frames_skipped() - skipped_at_start_; }

 private:
  Camera &cam() { return camera_.cast<Camera &>(); }

  py::object camera_;
  FrameKind kind_;
  std::optional<double> timeout_;
  std::uint64_t skipped_at_start_;
};

// for event in camera.events(timeout): the events as they come; ends when none came within the
// timeout, or once the camera is closed and every event was taken.
class EventIterator {
 public:
  EventIterator(py::object camera, std::optional<double> timeout) : camera_(std::move(camera)), timeout_(timeout) {}

  py::object next() {
    Camera &camera = camera_.cast<Camera &>();
    const py::object event = camera.next_event(deadline_after(timeout_.value_or(camera.timeout())));
    if (event.is_none()) throw py::stop_iteration();
    return event;
  }

 private:
  py::object camera_;
  std::optional<double> timeout_;
};

// camera.controls: the controls as a mapping, name to value.
class Controls {
 public:
  explicit Controls(py::object camera) : camera_(std::move(camera)) {}

  Camera &cam() { return camera_.cast<Camera &>(); }

  static py::list names() {
    py::list names;
    for (const tarqen_session::Control &control : tarqen_session::all_controls()) names.append(python_name(control));
    return names;
  }

 private:
  py::object camera_;
};

void release_at_exit() {
  if (holder != nullptr) holder->close();
}

FrameKind frame_kind(const std::string &kind) {
  if (kind == "bgr") return FrameKind::Bgr;
  if (kind == "rgb") return FrameKind::Rgb;
  if (kind == "jpeg") return FrameKind::Jpeg;
  throw py::value_error("format must be 'bgr', 'rgb' or 'jpeg', not '" + kind + "'");
}

PyObject *new_error(py::module_ &module, const char *name, PyObject *base, const char *doc) {
  const std::string qualified = std::string("tarqen_cam.") + name;
  PyObject *type = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, base, nullptr);
  if (type == nullptr) throw py::error_already_set();
  module.add_object(name, py::handle(type));
  return type;
}

}  // namespace
}  // namespace tarqen_py

PYBIND11_MODULE(tarqen_cam, m) {
  using namespace tarqen_py;
  init_Quorva(&api);
  // pybind11 looks numpy up at the first array it makes, in a function-local static: two threads
  // making their first frame at once would deadlock there, the one waiting for the static holding
  // the GIL that the one importing numpy needs. Looked up here, at import, before any frame is made.
  py::dtype::of<std::uint8_t>();
  m.doc() =
      "The camera from Python: frames as numpy arrays, the controls, the status events.\n\n"
      "    with tarqen_cam.Camera(1024, 768, 30) as camera:\n"
      "        frame = camera.read()          # 768 x 1024 x 3, uint8, BGR\n"
      "        camera.brightness = 10\n\n"
      "One Camera object per process holds the camera; it is given back on leaving the with block, on\n"
      "close(), when the object goes away and at interpreter exit.";
  m.attr("__version__") = std::to_string(TARQEN_CAM_VERSION_MAJOR) + "." + std::to_string(TARQEN_CAM_VERSION_MINOR) +
                          "." + std::to_string(TARQEN_CAM_VERSION_PATCH);

  camera_error = new_error(m, "CameraError", PyExc_RuntimeError, "Base class of the camera's errors.");
  no_camera_error = new_error(m, "NoCameraError", camera_error, "No camera with the library's USB IDs is attached.");
  in_use_error =
      new_error(m, "CameraInUseError", camera_error, "Another Camera object of this process holds the camera.");
  refused_error = new_error(m, "CameraRefusedError", camera_error,
                            "The camera refused: it could not be opened, refused the stream settings, did not "
                            "answer a request or reports another value than the one set.");
  {
    py::tuple bases = py::make_tuple(py::handle(camera_error), py::handle(PyExc_TimeoutError));
    PyObject *type = PyErr_NewExceptionWithDoc(
        "tarqen_cam.CameraTimeoutError", "Nothing came from the camera within the timeout.", bases.ptr(), nullptr);
    if (type == nullptr) throw py::error_already_set();
    m.add_object("CameraTimeoutError", py::handle(type));
    timeout_error = type;
  }
  closed_error = new_error(m, "CameraClosedError", camera_error, "The camera is not open.");
  lost_error = new_error(m, "CameraLostError", camera_error,
                         "The camera left the bus and, without reconnect=True, the connection was given up.");

  py::object namedtuple = py::module_::import("collections").attr("namedtuple");
  event_type = new py::object(namedtuple("Event", "name value", py::arg("module") = "tarqen_cam"));
  format_type = new py::object(namedtuple("Format", "format width height fps", py::arg("module") = "tarqen_cam"));
  control_info_type =
      new py::object(namedtuple("ControlInfo", "name value default minimum maximum", py::arg("module") = "tarqen_cam"));
  m.attr("Event") = *event_type;
  m.attr("Format") = *format_type;
  m.attr("ControlInfo") = *control_info_type;
  device_type = new py::object(
      namedtuple("Device", "port bus address vendor_id product_id serial product", py::arg("module") = "tarqen_cam"));
  m.attr("Device") = *device_type;
  m.def(
      "list_devices",
      [] {
        std::vector<QuorvaDeviceInfo> devices;
        int count = 0;
        {
          py::gil_scoped_release unlocked;
          // A camera may be plugged in between the count and the listing: ask again until it fits.
          for (;;) {
            count = quorva_listDevices(devices.data(), static_cast<int>(devices.size()));
            if (count < 0 || count <= static_cast<int>(devices.size())) break;
            devices.resize(static_cast<std::size_t>(count));
          }
        }
        if (count < 0) raise(camera_error, "USB could not be started");
        py::list list;
        for (int i = 0; i < count; ++i) {
          const QuorvaDeviceInfo &d = devices[static_cast<std::size_t>(i)];
          list.append((*device_type)(d.port, d.bus, d.address, d.vendor_id, d.product_id, d.serial, d.product));
        }
        return list;
      },
      "The attached cameras of this model: Device(port, bus, address, vendor_id, product_id, serial, product).");

  py::class_<FrameIterator>(m, "FrameIterator", "Iterator over frames: the newest frame each time.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &FrameIterator::next)
      .def_property_readonly("skipped", &FrameIterator::skipped,
                             "Frames that arrived while the consumer was busy and were never handed out.");

  py::class_<EventIterator>(m, "EventIterator", "Iterator over status events, ending after a timeout without one.")
      .def("__iter__", [](py::object self) { return self; })
      .def("__next__", &EventIterator::next);

  py::class_<Controls> controls(m, "Controls", "The controls as a mapping from name to value.");
  controls.def("__getitem__", [](Controls &self, const std::string &name) { return self.cam().get_control(name); })
      .def("__setitem__",
           [](Controls &self, const std::string &name, py::object value) { self.cam().set_control(name, value); })
      .def("__iter__", [](Controls &) { return py::iter(Controls::names()); })
      .def("__len__", [](Controls &) { return tarqen_session::all_controls().size(); })
      .def("__contains__",
           [](Controls &, py::object name) {
             return py::isinstance<py::str>(name) && find_control(name.cast<std::string>()) != nullptr;
           })
      .def("keys", [](Controls &) { return Controls::names(); })
      // The rest of what a Mapping offers, as the registration below promises.
      .def("values",
           [](Controls &self) {
             py::list values;
             for (const tarqen_session::Control &control : tarqen_session::all_controls())
               values.append(self.cam().get_control(control.name));
             return values;
           })
      .def("items",
           [](Controls &self) {
             py::list items;
             for (const tarqen_session::Control &control : tarqen_session::all_controls())
               items.append(py::make_tuple(python_name(control), self.cam().get_control(control.name)));
             return items;
           })
      .def(
          "get",
          [](Controls &self, py::object name, py::object default_value) -> py::object {
            if (!py::isinstance<py::str>(name) || find_control(name.cast<std::string>()) == nullptr)
              return default_value;
            return self.cam().get_control(name.cast<std::string>());
          },
          py::arg("name"), py::arg("default") = py::none())
      .def(
          "info", [](Controls &self, const std::string &name) { return self.cam().control_info(name); },
          py::arg("name"), "ControlInfo(name, value, default, minimum, maximum) of one control.");
  py::module_::import("collections.abc").attr("Mapping").attr("register")(controls);

  py::class_<Camera> camera(m, "Camera", R"doc(The camera.

Camera(width=1024, height=768, fps=30, *, timeout=5.0, verbose=False, reconnect=False, device=None)

Holds the process's camera from construction (a second Camera object is refused with
CameraInUseError while this one holds it) and opens it on entering a with block or on open().
Leaving the block, an exception in it, KeyboardInterrupt, close(), the object's end and
interpreter exit give the camera back. timeout bounds every wait (seconds; float('inf') waits
for ever); verbose puts the library's progress lines and each negotiation's stream control block
on standard error, where a camera that works prints nothing else of the library's. With reconnect, a camera
that leaves the bus is waited for and streams again when it is back (the events camera_lost and
camera_back say so), and open() waits up to timeout for a camera that is not there yet or that
another program holds; without it, reads raise CameraLostError once the camera has left. device chooses among several cameras
("serial:S", "port:1-1.3", "id:VVVV:PPPP", comma-separated, as list_devices() shows them); None
takes the TARQEN_CAM_DEVICE variable's choice, or the first camera.)doc");
  camera
      .def(py::init<int, int, int, double, bool, bool, std::optional<std::string>>(), py::arg("width") = 1024,
           py::arg("height") = 768, py::arg("fps") = 30, py::kw_only(), py::arg("timeout") = 5.0,
           py::arg("verbose") = false, py::arg("reconnect") = false, py::arg("device") = py::none())
      .def("open", &Camera::open,
           "Opens the camera and starts the stream; NoCameraError, CameraRefusedError or CameraTimeoutError "
           "when it cannot. Does nothing when open.")
      .def("close", &Camera::close, "Stops the stream and gives the camera back. Does nothing when closed.")
      .def("__enter__",
           [](py::object self) {
             self.cast<Camera &>().open();
             return self;
           })
      .def("__exit__", [](Camera &self, py::args) { self.close(); })
      .def_property_readonly("is_open", &Camera::is_open)
      .def_property_readonly("reconnect", &Camera::reconnect)
      .def_property_readonly("device", &Camera::device)
      .def_property_readonly(
          "connected", [](const Camera &) { return !forked_from() && quorva_cameraConnected(); },
          "True while a connection to the camera is open (False once it left the bus).")
      .def_property_readonly("width", [](const Camera &self) { return self.mode().width; })
      .def_property_readonly("height", [](const Camera &self) { return self.mode().height; })
      .def_property_readonly("fps", [](const Camera &self) { return self.mode().fps; })
      .def(
          "read",
          [](Camera &self, std::optional<double> timeout, bool rgb, std::optional<int> scale) {
            return self.read(timeout, rgb ? FrameKind::Rgb : FrameKind::Bgr, scale);
          },
          py::arg("timeout") = py::none(), py::kw_only(), py::arg("rgb") = false, py::arg("scale") = py::none(),
          "The next frame as a numpy array, height x width x 3, uint8, BGR (RGB with rgb=True): the newest one "
          "that no read has handed out yet; waits for it at most timeout seconds (default: the camera's timeout). "
          "Damaged frames are passed over and counted in frames_damaged. With scale=1, 2 or 4 the frame is decoded "
          "at that fraction of each side, the cheap way (a third of the work at 2 on a slow core; colour edges "
          "soften by up to a pixel).")
      .def(
          "read_jpeg", [](Camera &self, std::optional<double> timeout) { return self.read(timeout, FrameKind::Jpeg); },
          py::arg("timeout") = py::none(),
          "The next frame as the camera sent it, as JPEG bytes, with the standard Huffman tables put in when the "
          "camera left them out: a file any viewer opens.")
      .def(
          "frames",
          [](py::object self, const std::string &format, std::optional<double> timeout) {
            return FrameIterator(self, frame_kind(format), timeout);
          },
          py::arg("format") = "bgr", py::arg("timeout") = py::none(),
          "Iterator over frames ('bgr', 'rgb' or 'jpeg'): the newest frame each time, so a slow consumer skips "
          "frames instead of falling behind (the iterator's skipped attribute counts them). Ends when the camera "
          "is closed; CameraLostError when the camera left the bus (without reconnect), CameraTimeoutError when "
          "no frame came within the timeout.")
      .def("__iter__", [](py::object self) { return FrameIterator(self, FrameKind::Bgr, std::nullopt); })
      .def_property_readonly("frames_skipped", &Camera::frames_skipped,
                             "Frames never handed out since the camera was opened.")
      .def_property_readonly("frames_damaged", &Camera::frames_damaged,
                             "Frames passed over as damaged since the camera was opened.")
      .def_property_readonly(
          "controls", [](py::object self) { return Controls(self); },
          "The controls as a mapping: camera.controls['brightness'] = 10.")
      .def("control_info", &Camera::control_info, py::arg("name"),
           "ControlInfo(name, value, default, minimum, maximum) of one control.")
      .def("trigger_focus", &Camera::trigger_focus,
           "Starts a one-shot focus; the focus_status event says 1 once the camera has focused.")
      .def_property_readonly("firmware_version", &Camera::firmware_version,
                             "The camera's firmware version, 16 hex digits.")
      .def_property_readonly("formats", &Camera::formats,
                             "The formats the camera offers: Format(format, width, height, fps) for each size.")
      .def(
          "events", [](py::object self, std::optional<double> timeout) { return EventIterator(self, timeout); },
          py::arg("timeout") = py::none(),
          "Iterator over status events, Event(name, value), in the order the camera reported them; ends when "
          "none came within timeout seconds (default: the camera's timeout). Names: exposure, focus_status, "
          "focus_mode, white_balance, and camera_lost (0) and camera_back (1) when the camera leaves the bus and "
          "streams again. While on_event is set, events go to it instead.")
      .def_property_readonly("events_dropped", &Camera::events_dropped,
                             "Events dropped because 1024 were waiting unread.")
      .def_property("on_event", &Camera::callback, &Camera::set_callback,
                    "A callable that receives each status event, Event(name, value), on a thread of this module, "
                    "never while a lock of the library is held; None to stop. An exception it raises is reported "
                    "through sys.unraisablehook and the next events are delivered.")
      .def("__repr__", [](const Camera &self) {
        return "<tarqen_cam.Camera MJPEG " + self.mode_text() + (self.is_open() ? ", open>" : ", closed>");
      });

  for (const tarqen_session::Control &control : tarqen_session::all_controls()) {
    const std::string name = python_name(control);
    const char *kind = control.type == tarqen_session::ValueType::Switch      ? "a bool"
                       : control.type == tarqen_session::ValueType::PowerLine ? "'off' or '50hz'"
                                                                              : "an int";
    // pybind11 keeps a pointer to the text, so it lives as long as the process.
    const std::string &doc = *new std::string("The control " + name + " of tarqen_cam_ctl, " + kind +
                                              ": read from the camera, set and read back. Range and "
                                              "default: control_info('" +
                                              name + "').");
    camera.def_property(
        name.c_str(), [name](Camera &self) { return self.get_control(name); },
        [name](Camera &self, py::object value) { self.set_control(name, value); }, doc.c_str());
  }

  m.def(
      "decode",
      [](py::bytes jpeg, bool rgb) {
        const std::string_view view = jpeg;
        const std::vector<std::uint8_t> data(view.begin(), view.end());
        int width = 0, height = 0;
        if (!jpeg_size(data, width, height)) throw py::value_error("not a JPEG picture the decoder can read");
        py::array_t<std::uint8_t> frame({height, width, 3});
        std::uint8_t *pixels = frame.mutable_data();
        std::string error;
        bool ok;
        {
          py::gil_scoped_release unlocked;
          ok = decode_jpeg(data, width, height, rgb ? PixelOrder::Rgb : PixelOrder::Bgr, pixels, error);
        }
        if (!ok) throw py::value_error("damaged JPEG: " + error);
        return frame;
      },
      py::arg("jpeg"), py::kw_only(), py::arg("rgb") = false,
      "Decodes JPEG bytes (such as read_jpeg's) into a height x width x 3 uint8 array, BGR or RGB.");

  py::module_::import("atexit").attr("register")(py::cpp_function(&release_at_exit));
}
