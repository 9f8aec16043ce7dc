#include "commands.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

#include "controls.h"
#include "formats.h"
#include "mjpeg.h"
#include "output.h"
#include "supervisor.h"

namespace tarqen_ctl {
namespace {

using namespace std::chrono_literals;
using tarqen_session::all_controls;
using tarqen_session::Control;
using tarqen_session::control_names;
using tarqen_session::find_control;
using tarqen_session::format_name;
using tarqen_session::frame_rates;
using tarqen_session::ParsedValue;
using tarqen_session::similar_control;
using tarqen_session::ValueType;
// Keys in the order they are added, which is the order the text answer uses.
using Json = nlohmann::ordered_json;

// The file name that stands for standard output, as for most tools.
const std::string kStandardOutput = "-";

// A path is whatever bytes the user gave; JSON is UTF-8, so a byte that is not becomes U+FFFD.
void print_json(const Json &value) { print_line(value.dump(-1, ' ', false, Json::error_handler_t::replace)); }

std::string seconds_text(double seconds) {
  std::ostringstream text;
  text << seconds << " s";
  return text.str();
}

Json json_value(const Control &control, std::int32_t value) {
  switch (control.type) {
    case ValueType::Number: return value;
    case ValueType::Switch: return value != 0;
    case ValueType::PowerLine: break;
  }
  return value_text(control, value);
}

constexpr const char *kNotReadable = "not readable";

// A command's answer, gathered while the camera is in use and printed once it has been given back.
struct Answer {
  Json json = Json::object();
  std::vector<std::string> lines;

  // NAME=VALUE, as get and set answer.
  void add(const Control &control, std::int32_t value) {
    lines.push_back(std::string(control.name) + "=" + value_text(control, value));
    json[control.name] = json_value(control, value);
  }
  // A value sent to a control that cannot be read back: what was sent, and that it is all there is.
  void add_sent(const Control &control, std::int32_t value) {
    lines.push_back(std::string(control.name) + "=" + value_text(control, value) + " (" + kNotReadable + ")");
    json[control.name] = Json{{"sent", json_value(control, value)}, {"readable", false}};
  }
  void print(bool as_json) const {
    if (as_json) {
      print_json(json);
    } else {
      for (const std::string &line : lines) print_line(line);
    }
  }
};

// The exit status of a command asked to finish, with its line for a quit signal.
int stopped() {
  if (interrupting_signal() != 0 && interrupting_signal() != SIGPIPE) complain("interrupted");
  return interrupted_status();
}

// `streaming`: the connection was to stream (snapshot), not only to open the camera.
int refused(OpenResult result, const Options &options, bool streaming = false) {
  switch (result) {
    case OpenResult::Connected: return kExitOk;
    case OpenResult::NoCamera: complain("no camera found"); break;
    case OpenResult::OpenRefused:
      switch (tarqen_session::refusal()) {
        case tarqen_session::Refusal::InUse: complain("the camera is in use by another program"); break;
        case tarqen_session::Refusal::NoPermission:
          complain("the camera was found but could not be opened (no permission)");
          break;
        case tarqen_session::Refusal::Other:
          complain("the camera was found but could not be opened (" + tarqen_session::refusal_text() + ")");
          break;
      }
      break;
    case OpenResult::StreamRefused: complain("the camera refused to start streaming"); break;
    case OpenResult::TimedOut:
      complain(std::string(streaming ? "the camera did not start streaming" : "the camera could not be opened") +
               " within " + seconds_text(options.timeout_seconds));
      break;
    case OpenResult::Interrupted: return stopped();
  }
  return kExitCamera;
}

// The controls need an open camera, not its frames.
int open_for_controls(Connection &connection, const Options &options) {
  return refused(connection.open(options.deadline, std::nullopt), options);
}

// Why a control has no value to show.
std::string no_value(const Control &control) {
  // A value the camera shows only in its status reports: none came, or none could be read.
  if (control.reported_later) return std::string(control.name) + ": the camera has sent no status report with it";
  return std::string(control.name) + ": the camera did not answer";
}

const Control *known_control(const std::string &name) {
  const Control *control = find_control(name);
  if (control != nullptr) return control;
  if (const Control *near = similar_control(name)) {
    complain("unknown control '" + name + "' (did you mean " + near->name + "?)");
  } else {
    complain("unknown control '" + name + "' (controls: " + control_names() + ")");
  }
  return nullptr;
}

Json event_json(const Event &event) { return Json{{"name", event.name}, {"value", event.value}}; }
std::string event_text(const Event &event) { return event.name + " " + std::to_string(event.value); }

struct Assignment {
  const Control *control;
  std::int32_t value;
};

// Waits for a value the camera shows only in a later status report. Each read runs a status
// query; between reads the thread sleeps until the worker's own poll reports something, or a
// fifth of a second.
std::optional<std::int32_t> read_reported(const QuorvaApi &api, Connection &connection, const Assignment &a,
                                          Clock::time_point deadline) {
  for (;;) {
    const std::optional<std::int32_t> value = a.control->read(api, QUORVA_QUERY_CURRENT);
    if (!value || *value == a.value || interrupted() || camera_left_mid_command() || Clock::now() >= deadline)
      return value;
    connection.wait(std::min(deadline, Clock::now() + 200ms));
    connection.take_events();
  }
}

std::optional<StreamMode> parse_size(const std::string &text) {
  const std::size_t x = text.find('x');
  if (x == std::string::npos) return std::nullopt;
  auto number = [](const char *first, const char *last) -> std::optional<int> {
    int value = 0;
    const auto [end, error] = std::from_chars(first, last, value);
    if (first == last || end != last || error != std::errc() || value <= 0 || value > 65535) return std::nullopt;
    return value;
  };
  const std::optional<int> width = number(text.data(), text.data() + x);
  const std::optional<int> height = number(text.data() + x + 1, text.data() + text.size());
  if (!width || !height) return std::nullopt;
  return StreamMode{*width, *height, 0};
}

std::string write_all(int fd, const std::vector<std::uint8_t> &bytes) {
  const std::uint8_t *next = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, next, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::strerror(errno);
    next += n;
    left -= static_cast<std::size_t>(n);
  }
  return {};
}

// Into what is there already, when that is no regular file: a named pipe a viewer reads, a
// terminal, a device. Renaming over it would destroy it.
std::string write_in_place(const std::string &path, const std::vector<std::uint8_t> &bytes) {
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  std::string error = write_all(fd, bytes);
  if (close(fd) != 0 && error.empty()) error = std::strerror(errno);
  return error;
}

// A regular file is replaced whole: the picture goes to a new file beside it, which then takes its
// name, so that a failure (a full file system) leaves the old picture as it was. The new file gets
// the old one's mode, and its owner where the process may give it; a file that did not exist is
// made as any new file is (0666 less the umask). A symbolic link is followed, and the file it
// leads to replaced, so the link stays.
std::string replace_file(const std::string &path, const std::vector<std::uint8_t> &bytes) {
  std::string target = path;
  struct stat existing {};
  bool exists = false;
  if (lstat(path.c_str(), &existing) == 0) {
    if (S_ISLNK(existing.st_mode)) {
      std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
      // A link to nothing yet: written through, as open() would.
      if (!resolved) return write_in_place(path, bytes);
      target = resolved.get();
      if (stat(target.c_str(), &existing) != 0) return std::strerror(errno);
    }
    if (!S_ISREG(existing.st_mode)) return write_in_place(target, bytes);
    exists = true;
  } else if (errno != ENOENT) {
    return std::strerror(errno);
  }

  const std::size_t slash = target.rfind('/');
  const std::string directory = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  // Short whatever the file's name; the leading dot keeps it out of a viewer's "*.jpg".
  const std::string temporary = directory + ".tarqen_cam_ctl-" + std::to_string(getpid()) + ".tmp";
  // Left over from a process of the same id, it may be anything: O_EXCL neither follows a link nor
  // opens what is there.
  unlink(temporary.c_str());
  const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return std::strerror(errno);
  std::string error;
  if (exists) {
    // Owner first: a change of owner may clear the set-user-ID bits that the mode then restores.
    if (fchown(fd, existing.st_uid, existing.st_gid) != 0 && errno != EPERM) error = std::strerror(errno);
    if (error.empty() && fchmod(fd, existing.st_mode & 07777) != 0) error = std::strerror(errno);
  }
  if (error.empty()) error = write_all(fd, bytes);
  // A full file system may show only here.
  if (error.empty() && fsync(fd) != 0) error = std::strerror(errno);
  if (close(fd) != 0 && error.empty()) error = std::strerror(errno);
  if (error.empty() && rename(temporary.c_str(), target.c_str()) != 0) error = std::strerror(errno);
  if (!error.empty()) unlink(temporary.c_str());
  return error;
}

// Whether `path` names what standard output is already (/dev/stdout, /proc/self/fd/1, the same
// file): the path line would land in the picture.
bool is_standard_output(const std::string &path) {
  struct stat out {
  }, named{};
  return fstat(STDOUT_FILENO, &out) == 0 && stat(path.c_str(), &named) == 0 && out.st_dev == named.st_dev &&
         out.st_ino == named.st_ino;
}

}  // namespace

int run_list(const QuorvaApi &api, const Options &options) {
  Connection connection(api, options.verbose);
  if (const int status = open_for_controls(connection, options); status != kExitOk) return status;

  Answer answer;
  for (const Control &control : all_controls()) {
    std::string value_shown = kNotReadable;
    Json entry = Json{{"value", nullptr}};
    if (control.write_only) {
      entry["readable"] = false;
    } else if (const auto value = control.read(api, QUORVA_QUERY_CURRENT)) {
      value_shown = value_text(control, *value);
      entry["value"] = json_value(control, *value);
    } else {
      complain(no_value(control));
      return kExitCamera;
    }
    const auto def = control.read(api, QUORVA_QUERY_DEFAULT);
    const auto min = control.read(api, QUORVA_QUERY_MINIMUM);
    const auto max = control.read(api, QUORVA_QUERY_MAXIMUM);
    if (!def || !min || !max) {
      complain(std::string(control.name) + ": the camera did not answer");
      return kExitCamera;
    }
    answer.lines.push_back(std::string(control.name) + " " + value_shown + " (default " + value_text(control, *def) +
                           ", min " + value_text(control, *min) + ", max " + value_text(control, *max) + ")");
    entry["default"] = json_value(control, *def);
    entry["min"] = json_value(control, *min);
    entry["max"] = json_value(control, *max);
    answer.json[control.name] = entry;
  }
  connection.release();
  answer.print(options.json);
  return kExitOk;
}

int run_get(const QuorvaApi &api, const Options &options, const std::vector<std::string> &names) {
  std::vector<const Control *> wanted;
  for (const std::string &name : names) {
    const Control *control = known_control(name);
    if (control == nullptr) return kExitUsage;
    wanted.push_back(control);
  }
  // Without names: every control that can be read, so that the answer can be given back to set.
  if (names.empty()) {
    for (const Control &control : all_controls()) {
      if (!control.write_only) wanted.push_back(&control);
    }
  }
  Connection connection(api, options.verbose);
  if (const int status = open_for_controls(connection, options); status != kExitOk) return status;

  int status = kExitOk;
  Answer answer;
  for (const Control *control : wanted) {
    if (control->write_only) {
      complain(std::string(control->name) + ": " + kNotReadable + " (the camera does not report it)");
      answer.json[control->name] = nullptr;
      status = kExitCamera;
      continue;
    }
    const auto value = control->read(api, QUORVA_QUERY_CURRENT);
    if (!value) {
      complain(no_value(*control));
      status = kExitCamera;
      continue;
    }
    answer.add(*control, *value);
  }
  connection.release();
  answer.print(options.json);
  return status;
}

int run_set(const QuorvaApi &api, const Options &options, const std::vector<std::string> &assignments) {
  // Everything the user typed is checked before the camera is opened, the ranges before anything
  // is set: a command with one bad value changes nothing.
  std::vector<Assignment> wanted;
  for (const std::string &text : assignments) {
    const std::size_t equals = text.find('=');
    if (equals == std::string::npos) {
      complain("'" + text + "' is not NAME=VALUE");
      return kExitUsage;
    }
    const Control *control = known_control(text.substr(0, equals));
    if (control == nullptr) return kExitUsage;
    const ParsedValue parsed = parse_value(*control, text.substr(equals + 1));
    if (!parsed.value) {
      complain(std::string(control->name) + ": " + parsed.error);
      return kExitUsage;
    }
    wanted.push_back({control, *parsed.value});
  }

  Connection connection(api, options.verbose);
  if (const int status = open_for_controls(connection, options); status != kExitOk) return status;
  for (const Assignment &a : wanted) {
    if (!a.control->checked_range) continue;
    const auto min = a.control->read(api, QUORVA_QUERY_MINIMUM);
    const auto max = a.control->read(api, QUORVA_QUERY_MAXIMUM);
    if (!min || !max) {
      complain(std::string(a.control->name) + ": the camera did not report its range");
      return kExitCamera;
    }
    if (a.value < *min || a.value > *max) {
      complain(std::string(a.control->name) + ": " + std::to_string(a.value) + " is outside " + std::to_string(*min) +
               ".." + std::to_string(*max));
      return kExitUsage;
    }
  }

  // One after the other, each read back before the next is set, so that a control named twice
  // shows each of its values.
  int status = kExitOk;
  Answer answer;
  for (const Assignment &a : wanted) {
    a.control->write(api, a.value);
    if (a.control->write_only) {
      answer.add_sent(*a.control, a.value);
      continue;
    }
    const auto value = a.control->reported_later ? read_reported(api, connection, a, options.deadline)
                                                 : a.control->read(api, QUORVA_QUERY_CURRENT);
    if (interrupted()) return stopped();
    if (!value) {
      complain(no_value(*a.control));
      status = kExitCamera;
      continue;
    }
    answer.add(*a.control, *value);
    if (*value != a.value) {
      complain(std::string(a.control->name) + ": the camera reports " + value_text(*a.control, *value) + ", not " +
               value_text(*a.control, a.value) +
               (a.control->reported_later ? " after " + seconds_text(options.timeout_seconds) : std::string()));
      status = kExitCamera;
    }
  }
  connection.release();
  answer.print(options.json);
  return status;
}

int run_focus(const QuorvaApi &api, const Options &options) {
  Connection connection(api, options.verbose);
  if (const int status = open_for_controls(connection, options); status != kExitOk) return status;
  api.startFocus();
  const Clock::time_point focused_by = options.deadline;

  bool focused = false;
  Json events = Json::array();
  while (!focused && !interrupted() && connection.wait(focused_by)) {
    for (const Event &event : connection.take_events()) {
      if (options.json) {
        events.push_back(event_json(event));
      } else {
        print_line(event_text(event));
      }
      if (event.name == "focus-status" && event.value == 1) focused = true;
    }
  }
  connection.release();
  if (options.json) print_json(Json{{"focused", focused}, {"events", events}});
  if (focused) return kExitOk;
  if (interrupted()) return stopped();
  complain("the camera did not report focus within " + seconds_text(options.timeout_seconds));
  return kExitCamera;
}

int run_firmware(const QuorvaApi &api, const Options &options) {
  Connection connection(api, options.verbose);
  if (const int status = open_for_controls(connection, options); status != kExitOk) return status;
  std::uint8_t version[8] = {};
  api.getFirmwareVersion(version);
  connection.release();
  // The library hands out eight zero bytes when the camera does not answer.
  if (std::all_of(std::begin(version), std::end(version), [](std::uint8_t b) { return b == 0; })) {
    complain("the camera did not answer the firmware query");
    return kExitCamera;
  }
  char hex[17] = {};
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", version[i]);
  if (options.json) {
    print_json(Json{{"firmware", hex}});
  } else {
    print_line(hex);
  }
  return kExitOk;
}

// The camera's format list (the library opens and closes the camera for it), or the exit status
// when there is none. Of the failures the library tells only a camera in use apart from the rest.
const uvc_format_desc_t *query_formats(const QuorvaApi &api, int &status) {
  const uvc_format_desc_t *formats = nullptr;
  {
    CameraBusy busy;
    formats = api.getStreamFormat();
  }
  status = kExitOk;
  if (interrupted()) {
    status = stopped();
  } else if (formats == nullptr && quorva_lastConnectionError() == UVC_ERROR_BUSY) {
    complain("the camera is in use by another program");
    status = kExitCamera;
  } else if (formats == nullptr) {
    complain("no camera found, or it could not be opened");
    status = kExitCamera;
  }
  return formats;
}

int run_formats(const QuorvaApi &api, const Options &options) {
  int query_status;
  const uvc_format_desc_t *formats = query_formats(api, query_status);
  if (query_status != kExitOk) return query_status;
  Json answer = Json::array();
  for (const uvc_format_desc_t *format = formats; format != nullptr; format = format->next) {
    const std::string name = format_name(*format);
    for (const uvc_frame_desc_t *frame = format->frame_descs; frame != nullptr; frame = frame->next) {
      const std::vector<int> rates = frame_rates(*frame);
      if (options.json) {
        answer.push_back(Json{{"format", name}, {"width", frame->wWidth}, {"height", frame->wHeight}, {"fps", rates}});
        continue;
      }
      std::string line = name + " " + std::to_string(frame->wWidth) + "x" + std::to_string(frame->wHeight) + " ";
      const char *separator = frame->intervals != nullptr ? "," : "-";
      for (std::size_t i = 0; i < rates.size(); ++i) line += (i == 0 ? "" : separator) + std::to_string(rates[i]);
      print_line(line);
    }
  }
  if (options.json) print_json(Json{{"formats", answer}});
  return kExitOk;
}

// watch is meant to end with Ctrl-C; any other signal ends it as it ends every command.
int watch_ended() { return interrupting_signal() == SIGINT ? kExitOk : stopped(); }

int run_watch(const QuorvaApi &api, const Options &options, std::optional<double> seconds) {
  Connection connection(api, options.verbose);
  const OpenResult opened = connection.open(options.deadline, std::nullopt);
  if (opened == OpenResult::Interrupted) return watch_ended();
  if (const int status = refused(opened, options); status != kExitOk) return status;
  // Only once it streams: a camera missing at the start is the usual "no camera found".
  connection.follow_camera();
  const Clock::time_point end = seconds ? deadline_after(*seconds) : Clock::time_point::max();
  set_command_bound(end);
  while (!interrupted() && connection.wait(end)) {
    for (const Event &event : connection.take_events()) {
      if (event.kind != Event::Kind::Status) {
        const char *state = event.kind == Event::Kind::CameraLost ? "disconnected" : "reconnected";
        if (options.json) {
          print_json(Json{{"camera", state}});
        } else {
          print_line(std::string("camera ") + state);
        }
        continue;
      }
      if (options.json) {
        print_json(event_json(event));
      } else {
        print_line(event_text(event));
      }
    }
  }
  connection.release();
  return interrupted() ? watch_ended() : kExitOk;
}

int run_snapshot(const QuorvaApi &api, const Options &options, const std::string &path, const std::string &size) {
  if (path.empty()) {
    complain("FILE is empty (a file name, or - for standard output)");
    return kExitUsage;
  }
  const std::optional<StreamMode> asked = parse_size(size);
  if (!asked) {
    complain("--size: '" + size + "' is not WIDTHxHEIGHT");
    return kExitUsage;
  }
  int query_status;
  const uvc_format_desc_t *formats = query_formats(api, query_status);
  if (query_status != kExitOk) return query_status;
  // The fastest rate the camera offers at that size brings the first frame soonest.
  std::optional<StreamMode> mode;
  std::string offered;
  for (const uvc_format_desc_t *format = formats; format != nullptr; format = format->next) {
    if (format->bDescriptorSubtype != UVC_VS_FORMAT_MJPEG) continue;
    for (const uvc_frame_desc_t *frame = format->frame_descs; frame != nullptr; frame = frame->next) {
      offered += (offered.empty() ? "" : ", ") + std::to_string(frame->wWidth) + "x" + std::to_string(frame->wHeight);
      if (frame->wWidth != asked->width || frame->wHeight != asked->height) continue;
      const std::vector<int> rates = frame_rates(*frame);
      const int fps = *std::max_element(rates.begin(), rates.end());
      if (fps > 0 && (!mode || fps > mode->fps)) mode = StreamMode{asked->width, asked->height, fps};
    }
  }
  if (offered.empty()) {
    complain("the camera offers no MJPEG stream");
    return kExitCamera;
  }
  if (!mode) {
    complain("--size " + size + " is not offered (MJPEG sizes: " + offered + ")");
    return kExitUsage;
  }

  Connection connection(api, options.verbose);
  if (const int status = refused(connection.open(options.deadline, mode), options, true); status != kExitOk) {
    return status;
  }
  const Clock::time_point frame_by = options.deadline;
  std::optional<Frame> frame;
  while (!frame && !interrupted() && connection.wait(frame_by)) {
    connection.take_events();
    frame = connection.take_frame();
  }
  connection.release();
  if (!frame) {
    if (interrupted()) return stopped();
    complain("no whole MJPEG frame of " + size + " arrived within " + seconds_text(options.timeout_seconds));
    return kExitCamera;
  }

  const std::vector<std::uint8_t> jpeg = tarqen_mjpeg::complete_jpeg(frame->bytes.data(), frame->layout);
  if (path == kStandardOutput) {
    print_bytes(jpeg.data(), jpeg.size());
    return kExitOk;
  }
  const bool to_standard_output = is_standard_output(path);
  if (const std::string error = replace_file(path, jpeg); !error.empty()) {
    complain("cannot write " + path + ": " + error);
    return kExitCamera;
  }
  if (to_standard_output) return kExitOk;
  if (options.json) {
    print_json(Json{{"path", path}, {"width", mode->width}, {"height", mode->height}, {"bytes", jpeg.size()}});
  } else {
    print_line(path);
  }
  return kExitOk;
}

}  // namespace tarqen_ctl
