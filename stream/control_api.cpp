// The JSON control interface: the controls read and set as tarqen_cam_ctl --json answers, the
// firmware version and the one-shot focus.
#include <event2/buffer.h>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <set>

#include "server_internal.h"

namespace tarqen_stream {
namespace {

using tarqen_session::Control;
using tarqen_session::ValueType;

// A Number stays a JSON number and a Switch becomes a boolean, where any nonzero value reads as
// true. A PowerLine value leaves the switch and is given as the text of value_text, so that an
// answer uses the same words parse_value takes.
Json json_value(const Control &control, std::int32_t value) {
  switch (control.type) {
    case ValueType::Number: return value;
    case ValueType::Switch: return value != 0;
    case ValueType::PowerLine: break;
  }
  return tarqen_session::value_text(control, value);
}

// A value as a script sends it: a JSON number, a boolean for a switch, or the text tarqen_cam_ctl
// takes ("on", "50hz", "10").
std::optional<std::int32_t> value_from_json(const Control &control, const Json &value, std::string &error) {
  if (value.is_string()) {
    const tarqen_session::ParsedValue parsed = tarqen_session::parse_value(control, value.get<std::string>());
    error = parsed.error;
    return parsed.value;
  }
  // The offending value is quoted in the error text. It may be an array or object holding strings,
  // and the replace handler makes dump substitute bytes that are not valid UTF-8 instead of
  // throwing.
  const std::string shown = value.dump(-1, ' ', false, Json::error_handler_t::replace);
  const bool whole = value.is_number_integer();
  // The parser stores non-negative integers as unsigned, so they are compared as uint64_t:
  // 18446744073709551615 read as int64_t would turn into -1 and pass. Negative integers take the
  // signed branch. A number with a fraction or exponent is not an integer to the parser, so 10.0
  // fails `whole` and with it this check.
  const bool in_range =
      value.is_number_unsigned()
          ? value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())
          : whole && value.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                value.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max();
  switch (control.type) {
    case ValueType::Number:
      if (whole && in_range) return static_cast<std::int32_t>(value.get<std::int64_t>());
      // For a Number, 3000000000 is "out of range", 1.5 is "not a whole number" and true is "not a
      // number".
      error = shown + (whole ? " is out of range" : value.is_number() ? " is not a whole number" : " is not a number");
      return std::nullopt;
    case ValueType::Switch:
      if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
      // Only 0 and 1 stand for a switch as numbers; 2 is refused although json_value would show
      // any nonzero value as true.
      if (whole && in_range && (value.get<std::int64_t>() == 0 || value.get<std::int64_t>() == 1)) {
        return static_cast<std::int32_t>(value.get<std::int64_t>());
      }
      error = shown + " is not on or off (true, false, \"on\", \"off\", 1, 0)";
      return std::nullopt;
    case ValueType::PowerLine: break;
  }
  error = shown + " is not a power-line mode (\"off\", \"50hz\")";
  return std::nullopt;
}

Answer failure(int code, const std::string &message) { return Answer{code, Json{{"error", message}}}; }

// On the worker's thread.
std::optional<Range> range_of(const QuorvaApi &api, ControlCache &cache, const Control &control) {
  // The ranges are asked for once per connection, which saves three camera queries on later
  // requests. The caller must have called refresh() in the same job, or the range may belong to an
  // earlier connection.
  if (const auto it = cache.ranges.find(control.name); it != cache.ranges.end()) return it->second;
  const auto min = control.read(api, QUORVA_QUERY_MINIMUM);
  const auto max = control.read(api, QUORVA_QUERY_MAXIMUM);
  const auto def = control.read(api, QUORVA_QUERY_DEFAULT);
  // An incomplete range is not stored, so the next request asks the camera again.
  if (!min || !max || !def) return std::nullopt;
  return cache.ranges[control.name] = Range{*min, *max, *def};
}

// Parses the body, noting in `twice` the first name its top-level object gives twice. JSON leaves
// what a repeated name means to the reader, and keeping either value would be a guess.
Json parse_noting_repeats(const std::string &text, std::string &twice) {
  std::set<std::string> names;
  Json::parser_callback_t note = [&](int depth, Json::parse_event_t event, Json &parsed) {
    // Depth 1 is a key of the outermost object; keys of nested objects come at greater depths and
    // are not compared. For {"brightness": 1, "brightness": 2} the second insert finds the name
    // already there and `twice` becomes "brightness".
    if (event == Json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      if (!names.insert(parsed.get<std::string>()).second && twice.empty()) twice = parsed.get<std::string>();
    }
    // Returning false would make the parser discard the element; the callback only watches.
    return true;
  };
  // The last argument turns exceptions off: malformed text gives a discarded value, which the
  // caller has to test for before using it.
  return Json::parse(text, note, false);
}

}  // namespace

// Forgets what was learned from an earlier connection, since another camera may now answer. The
// counter is read once and that reading is stored, so a connection that changes during the
// clearing differs again at the next call. Jobs that use ranges or firmware call this first.
void ControlCache::refresh() {
  const std::uint64_t now = connection.load();
  if (now == cached_for) return;
  cached_for = now;
  ranges.clear();
  firmware.clear();
}

void Server::serve_controls(evhttp_request *request, const std::string &) {
  if (evhttp_request_get_command(request) == EVHTTP_REQ_POST) {
    set_controls(request);
  } else {
    read_controls(request);
  }
}

// As `tarqen_cam_ctl --json list` answers.
void Server::read_controls(evhttp_request *request) {
  if (!connected_) {
    send_not_connected(request);
    return;
  }
  // The job runs later on the worker's thread, so it captures the API and the cache but not the
  // server, whose other members belong to the loop. That is also why connected_ is tested before
  // submit and not inside the job.
  controls_->submit(request, [api = &api_, cache = cache_] {
    cache->refresh();
    Json answer = Json::object();
    for (const Control &control : tarqen_session::all_controls()) {
      const auto value = control.read(*api, QUORVA_QUERY_CURRENT);
      const auto range = range_of(*api, *cache, control);
      // One silent control fails the whole list with 502, so a client never takes a partial list
      // for a complete one.
      if (!value || !range) return failure(502, std::string(control.name) + ": the camera did not answer");
      Json entry = Json{{"value", json_value(control, *value)}};
      // The camera cannot be asked for it: the value is what this server last sent.
      if (control.write_only) entry["readable"] = false;
      entry["default"] = json_value(control, range->def);
      entry["min"] = json_value(control, range->min);
      entry["max"] = json_value(control, range->max);
      answer[control.name] = entry;
    }
    return Answer{200, answer};
  });
}

// As `tarqen_cam_ctl --json get NAME` answers.
void Server::serve_control(evhttp_request *request, const std::string &name) {
  const Control *control = tarqen_session::find_control(name);
  // The name is checked before the connection, so an unknown control is 404 with or without a
  // camera. In set_controls an unknown name is part of the body and gives 400 instead.
  if (control == nullptr) {
    send_error(request, 404, "unknown control '" + name + "' (controls: " + tarqen_session::control_names() + ")");
    return;
  }
  if (!connected_) {
    send_not_connected(request);
    return;
  }
  // The pointer from find_control is used after this function has returned, so the control it
  // points to must outlive the job. Nothing cached is used, hence no refresh().
  controls_->submit(request, [api = &api_, control] {
    const auto value = control->read(*api, QUORVA_QUERY_CURRENT);
    if (!value) return failure(502, std::string(control->name) + ": the camera did not answer");
    return Answer{200, Json{{control->name, json_value(*control, *value)}}};
  });
}

// A JSON object of NAME: VALUE, set in its order and answered as `tarqen_cam_ctl --json set` does.
// Everything is checked before anything is sent: a request with one bad value changes nothing.
void Server::set_controls(evhttp_request *request) {
  // Nothing more is sent when this is false, so may_change must have answered the request itself.
  if (!may_change(request)) return;
  const char *type = evhttp_find_header(evhttp_request_get_input_headers(request), "Content-Type");
  // "application/json" is 16 characters, compared without regard to case. The character after it
  // must end the header or start parameters: "application/json; charset=utf-8" passes,
  // "application/jsonp" does not. It may be read because the first 16 have matched by then.
  if (type == nullptr || strncasecmp(type, "application/json", 16) != 0 || (type[16] != '\0' && type[16] != ';')) {
    send_error(request, 415, "the body must be a JSON object (Content-Type: application/json)");
    return;
  }
  evbuffer *body = evhttp_request_get_input_buffer(request);
  const std::size_t length = evbuffer_get_length(body);
  std::string text(length, '\0');
  // Copied out rather than parsed in place, as an evbuffer may hold the body in several separate
  // pieces.
  evbuffer_copyout(body, text.data(), length);
  std::string twice;
  const Json wanted = parse_noting_repeats(text, twice);
  if (wanted.is_discarded() || !wanted.is_object() || wanted.empty()) {
    send_error(request, 400,
               "the body must be a JSON object of control names and values, such as {\"brightness\": 10}");
    return;
  }
  if (!twice.empty()) {
    send_error(request, 400, twice + " is given twice");
    return;
  }
  struct Assignment {
    const Control *control;
    std::int32_t value;
  };
  std::vector<Assignment> assignments;
  // The first pass needs no camera: every name and type is settled on the loop, and the first
  // mistake ends the request with 400. It precedes the connection test, so a malformed request is
  // told so even while no camera is connected.
  for (const auto &[name, value] : wanted.items()) {
    const Control *control = tarqen_session::find_control(name);
    if (control == nullptr) {
      send_error(request, 400, "unknown control '" + name + "' (controls: " + tarqen_session::control_names() + ")");
      return;
    }
    std::string error;
    const std::optional<std::int32_t> parsed = value_from_json(*control, value, error);
    if (!parsed) {
      send_error(request, 400, name + ": " + error);
      return;
    }
    assignments.push_back({control, *parsed});
  }
  if (!connected_) {
    send_not_connected(request);
    return;
  }
  // The assignments are copied into the job because the local vector is gone by the time it runs.
  controls_->submit(request, [api = &api_, cache = cache_, assignments] {
    cache->refresh();
    for (const Assignment &a : assignments) {
      // A control without checked_range is sent without a comparison, and its range is not asked
      // for.
      if (!a.control->checked_range) continue;
      const std::optional<Range> range = range_of(*api, *cache, *a.control);
      if (!range) return failure(502, std::string(a.control->name) + ": the camera did not report its range");
      // Both ends are allowed: with a range of 0..100, 100 passes and 101 is refused. This loop
      // must finish before the first write below, or a bad later value would leave earlier
      // controls changed.
      if (a.value < range->min || a.value > range->max) {
        return failure(400, std::string(a.control->name) + ": " + std::to_string(a.value) + " is outside " +
                                std::to_string(range->min) + ".." + std::to_string(range->max));
      }
    }
    Json answer = Json::object();
    for (const Assignment &a : assignments) {
      a.control->write(*api, a.value);
      // There is nothing to read back, so the answer says what was sent and marks it as
      // unreadable.
      if (a.control->write_only) {
        answer[a.control->name] = Json{{"sent", json_value(*a.control, a.value)}, {"readable", false}};
        continue;
      }
      const auto value = a.control->read(*api, QUORVA_QUERY_CURRENT);
      // The answer carries the value the camera reports after the write, which may differ from the
      // one asked for. Without that reading the job stops here; writes already sent are not taken
      // back.
      if (!value) return failure(502, std::string(a.control->name) + ": the camera did not answer");
      answer[a.control->name] = json_value(*a.control, *value);
    }
    return Answer{200, answer};
  });
}

void Server::serve_firmware(evhttp_request *request, const std::string &) {
  if (!connected_) {
    send_not_connected(request);
    return;
  }
  controls_->submit(request, [api = &api_, cache = cache_] {
    cache->refresh();
    // Empty means not asked yet on this connection. A failed query leaves it empty, so the next
    // request tries again.
    if (cache->firmware.empty()) {
      std::uint8_t version[8] = {};
      api->getFirmwareVersion(version);
      // The library hands out eight zero bytes when the camera does not answer.
      if (std::all_of(std::begin(version), std::end(version), [](std::uint8_t b) { return b == 0; })) {
        return failure(502, "the camera did not answer the firmware query");
      }
      char hex[17] = {};
      // Each byte takes two digits and snprintf adds a zero, hence the size of 3. The next byte
      // overwrites that zero and the last one lands in hex[16]. Bytes 0x01, 0x0a begin the text
      // "010a".
      for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", version[i]);
      cache->firmware = hex;
    }
    return Answer{200, Json{{"firmware", cache->firmware}}};
  });
}

// The camera's answers come as status events on /api/events.
void Server::start_focus(evhttp_request *request, const std::string &) {
  if (!may_change(request)) return;
  if (!connected_) {
    send_not_connected(request);
    return;
  }
  controls_->submit(request, [api = &api_] {
    api->startFocus();
    // 202 because the job ends once startFocus returns, not when the lens has settled.
    return Answer{202, Json{{"focus", "started"}}};
  });
}

}  // namespace tarqen_stream
