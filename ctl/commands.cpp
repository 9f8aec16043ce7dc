#include "commands.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "controls.h"
#include "mjpeg.h"

namespace tarqen_ctl {
namespace {

using namespace std::chrono_literals;
// Keys in the order they are added, which is the order the text answer uses.
using Json = nlohmann::ordered_json;

void print_line(const std::string &line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  // watch and focus answer line by line while they run; a pipe must see each line at once.
  std::fflush(stdout);
}

// A path is whatever bytes the user gave; JSON is UTF-8, so a byte that is not becomes U+FFFD.
void print_json(const Json &value) { print_line(value.dump(-1, ' ', false, Json::error_handler_t::replace)); }

void complain(const std::string &message) { std::fprintf(stderr, "tarqen_cam_ctl: %s\n", message.c_str()); }

std::string seconds_text(double seconds) {
  std::ostringstream text;
  text << seconds << " s";
  return text.str();
}

Json json_value(const Control &control, std::int32_t value) {
  switch (control.type) {
    case ValueType::Number:
      return value;
    case ValueType::Switch:
      return value != 0;
    case ValueType::PowerLine:
      break;
  }
  return value_text(control, value);
}

// A command's answer, gathered while the camera is in use and printed once it has been given back.
struct Answer {
  Json json = Json::object();
  std::vector<std::string> lines;

  // NAME=VALUE, as get and set answer.
  void add(const Control &control, std::int32_t value) {
    lines.push_back(std::string(control.name) + "=" + value_text(control, value));
    json[control.name] = json_value(control, value);
  }
  void print(bool as_json) const {
    if (as_json) {
      print_json(json);
    } else {
      for (const std::string &line : lines) print_line(line);
    }
  }
};

int refused(OpenResult result, const Options &options) {
  switch (result) {
    case OpenResult::Streaming:
      return kExitOk;
    case OpenResult::NoCamera:
      complain("no camera found");
      break;
    case OpenResult::OpenRefused:
      if (quorva_lastConnectionError() == UVC_ERROR_BUSY) {
        complain("the camera is in use by another program");
      } else {
        complain("the camera was found but could not be opened (no permission, or another program uses it)");
      }
      break;
    case OpenResult::StreamRefused:
      complain("the camera refused to start streaming");
      break;
    case OpenResult::TimedOut:
      complain("the camera did not start streaming within " + seconds_text(options.timeout_seconds));
      break;
    case OpenResult::Interrupted:
      complain("interrupted");
      return kExitInterrupted;
  }
  return kExitCamera;
}

// The library's own stream settings: the controls need a running connection, not its frames.
int open_for_controls(Connection &connection, const Options &options) {
  return refused(connection.open(options.connection_deadline, std::nullopt, false), options);
}

const Control *known_control(const std::string &name) {
  const Control *control = find_control(name);
  if (control == nullptr) complain("unknown control '" + name + "' (controls: " + control_names() + ")");
  return control;
}

Json event_json(const StatusEvent &event) { return Json{{"name", event.name}, {"value", event.value}}; }
std::string event_text(const StatusEvent &event) { return event.name + " " + std::to_string(event.value); }

Clock::time_point deadline_from_now(const Options &options) { return deadline_after(options.timeout_seconds); }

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
    if (!value || *value == a.value || interrupted() || Clock::now() >= deadline) return value;
    connection.wait(std::min(deadline, Clock::now() + 200ms));
    connection.take_events();
  }
}

std::string format_name(const uvc_format_desc_t &format) {
  if (format.bDescriptorSubtype == UVC_VS_FORMAT_MJPEG) return "MJPEG";
  std::string fourcc(reinterpret_cast<const char *>(format.fourccFormat), 4);
  // V4L2's name for the format UVC calls YUY2.
  if (fourcc == "YUY2") return "YUYV";
  const bool printable = std::all_of(fourcc.begin(), fourcc.end(), [](char c) { return c > ' ' && c < 0x7F; });
  return printable ? fourcc : "unknown";
}

// Frames per second as libuvc matches them: 10^7 / interval, in whole numbers.
int fps_of(std::uint32_t interval) { return interval == 0 ? 0 : static_cast<int>(10000000 / interval); }

std::vector<int> frame_rates(const uvc_frame_desc_t &frame) {
  std::vector<int> rates;
  if (frame.intervals != nullptr) {
    for (const std::uint32_t *interval = frame.intervals; *interval != 0; ++interval) rates.push_back(fps_of(*interval));
  } else {
    // A continuous range: its ends.
    rates.push_back(fps_of(frame.dwMinFrameInterval));
    rates.push_back(fps_of(frame.dwMaxFrameInterval));
  }
  return rates;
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

bool write_file(const std::string &path, const std::vector<std::uint8_t> &bytes, std::string &error) {
  std::FILE *file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) {
    error = std::strerror(errno);
    return false;
  }
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  if (!written) error = std::strerror(errno);
  if (std::fclose(file) != 0 && written) {
    error = std::strerror(errno);
    return false;
  }
  return written;
}

}  // namespace

int run_list(const QuorvaApi &api, const Options &options) {
  Connection connection(api, options.verbose);
  if (const int status = open_for_controls(connection, options); status != kExitOk) return status;

  Answer answer;
  for (const Control &control : all_controls()) {
    const auto value = control.read(api, QUORVA_QUERY_CURRENT);
    const auto def = control.read(api, QUORVA_QUERY_DEFAULT);
    const auto min = control.read(api, QUORVA_QUERY_MINIMUM);
    const auto max = control.read(api, QUORVA_QUERY_MAXIMUM);
    if (!value || !def || !min || !max) {
      complain(std::string(control.name) + ": the camera did not answer");
      return kExitCamera;
    }
    answer.lines.push_back(std::string(control.name) + " " + value_text(control, *value) + " (default " +
                    value_text(control, *def) + ", min " + value_text(control, *min) + ", max " +
                    value_text(control, *max) + ")");
    answer.json[control.name] = Json{{"value", json_value(control, *value)},
                                     {"default", json_value(control, *def)},
                                     {"min", json_value(control, *min)},
                                     {"max", json_value(control, *max)}};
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
  Connection connection(api, options.verbose);
  if (const int status = open_for_controls(connection, options); status != kExitOk) return status;

  int status = kExitOk;
  Answer answer;
  for (const Control *control : wanted) {
    const auto value = control->read(api, QUORVA_QUERY_CURRENT);
    if (!value) {
      complain(std::string(control->name) + ": the camera did not answer");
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
      complain(std::string(a.control->name) + ": " + std::to_string(a.value) + " is outside " +
               std::to_string(*min) + ".." + std::to_string(*max));
      return kExitUsage;
    }
  }

  // One after the other, each read back before the next is set, so that a control named twice
  // shows each of its values.
  int status = kExitOk;
  Answer answer;
  for (const Assignment &a : wanted) {
    a.control->write(api, a.value);
    const auto value = a.control->reported_later
                           ? read_reported(api, connection, a, deadline_from_now(options))
                           : a.control->read(api, QUORVA_QUERY_CURRENT);
    if (interrupted()) {
      complain("interrupted");
      return kExitInterrupted;
    }
    if (!value) {
      complain(std::string(a.control->name) + ": the camera did not answer");
      status = kExitCamera;
      continue;
    }
    answer.add(*a.control, *value);
    if (*value != a.value) {
      complain(std::string(a.control->name) + ": the camera reports " + value_text(*a.control, *value) +
               ", not " + value_text(*a.control, a.value) +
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
  const Clock::time_point focused_by = deadline_from_now(options);

  bool focused = false;
  Json events = Json::array();
  while (!focused && !interrupted() && connection.wait(focused_by)) {
    for (const StatusEvent &event : connection.take_events()) {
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
  if (interrupted()) {
    complain("interrupted");
    return kExitInterrupted;
  }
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
  const uvc_format_desc_t *formats = api.getStreamFormat();
  status = kExitOk;
  if (interrupted()) {
    complain("interrupted");
    status = kExitInterrupted;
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

int run_watch(const QuorvaApi &api, const Options &options, std::optional<double> seconds) {
  Connection connection(api, options.verbose);
  const OpenResult opened = connection.open(options.connection_deadline, std::nullopt, false);
  // SIGINT is how a watch is meant to end, also before the first event.
  if (opened == OpenResult::Interrupted) return kExitOk;
  if (const int status = refused(opened, options); status != kExitOk) return status;
  const Clock::time_point end = seconds ? deadline_after(*seconds) : Clock::time_point::max();
  while (!interrupted() && connection.wait(end)) {
    for (const StatusEvent &event : connection.take_events()) {
      if (options.json) {
        print_json(event_json(event));
      } else {
        print_line(event_text(event));
      }
    }
  }
  connection.release();
  return kExitOk;
}

int run_snapshot(const QuorvaApi &api, const Options &options, const std::string &path, const std::string &size) {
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
  if (const int status = refused(connection.open(options.connection_deadline, mode, true), options);
      status != kExitOk) {
    return status;
  }
  const Clock::time_point frame_by = deadline_from_now(options);
  std::optional<Frame> frame;
  while (!frame && !interrupted() && connection.wait(frame_by)) {
    connection.take_events();
    frame = connection.take_frame();
  }
  connection.release();
  if (!frame) {
    if (interrupted()) {
      complain("interrupted");
      return kExitInterrupted;
    }
    complain("no whole MJPEG frame of " + size + " arrived within " + seconds_text(options.timeout_seconds));
    return kExitCamera;
  }

  const std::vector<std::uint8_t> jpeg = tarqen_mjpeg::complete_jpeg(frame->bytes.data(), frame->layout);
  std::string error;
  if (!write_file(path, jpeg, error)) {
    complain("cannot write " + path + ": " + error);
    return kExitCamera;
  }
  if (options.json) {
    print_json(Json{{"path", path}, {"width", mode->width}, {"height", mode->height}, {"bytes", jpeg.size()}});
  } else {
    print_line(path);
  }
  return kExitOk;
}

}  // namespace tarqen_ctl
