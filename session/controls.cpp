#include "controls.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <limits>
#include <utility>

namespace tarqen_session {
namespace {

using WordGetter = void (*QuorvaApi::*)(int16_t *, int);
using FlagGetter = void (*QuorvaApi::*)(bool *, int);

// The library leaves an output as the caller set it when the camera does not answer, and every
// int16_t is a value some camera could report. So a read into INT16_MIN that comes back unchanged
// is repeated into INT16_MAX: only an output that kept both was never written.
template <WordGetter Get, bool Signed>
std::optional<std::int32_t> read_word(const QuorvaApi &api, int kind) {
  int16_t value = std::numeric_limits<int16_t>::min();
  (api.*Get)(&value, kind);
  if (value == std::numeric_limits<int16_t>::min()) {
    value = std::numeric_limits<int16_t>::max();
    (api.*Get)(&value, kind);
    if (value == std::numeric_limits<int16_t>::max()) return std::nullopt;
  }
  // The unsigned controls come back through int16_t as well; their values are 0..65535.
  if (Signed) return std::int32_t{value};
  return std::int32_t{static_cast<uint16_t>(value)};
}

// The same for the flags: a read into true that stays true is repeated into false.
template <FlagGetter Get, bool Inverted>
std::optional<std::int32_t> read_flag(const QuorvaApi &api, int kind) {
  bool value = true;
  (api.*Get)(&value, kind);
  if (value) {
    value = false;
    (api.*Get)(&value, kind);
    if (!value) return std::nullopt;
  }
  return value != Inverted ? 1 : 0;
}

std::optional<std::int32_t> read_focus_position(const QuorvaApi &api, int kind) {
  return read_word<&QuorvaApi::getFocusValue, false>(api, kind);
}

// Default, minimum and maximum are the library's fixed figures; the current value comes from a
// status query (the value last reported when the camera did not answer it). Until a status report
// has carried an exposure (1 to 15) the library leaves the output as it was: nothing.
std::optional<std::int32_t> read_exposure(const QuorvaApi &api, int kind) {
  int16_t value = std::numeric_limits<int16_t>::min();
  api.getExposure(&value, kind);
  if (value == std::numeric_limits<int16_t>::min()) return std::nullopt;
  return value;
}

// The lock is not read back from the camera: the current value is the state last requested.
std::optional<std::int32_t> read_exposure_lock(const QuorvaApi &api, int kind) {
  switch (kind) {
    case QUORVA_QUERY_CURRENT: {
      bool locked = false;
      api.getAutoExposureLock(&locked);
      return locked ? 1 : 0;
    }
    case QUORVA_QUERY_MAXIMUM: return 1;
    default: return 0;
  }
}

// The library sets and reports two modes only, so those are the range shown; the camera's own
// maximum (60 Hz) would read back as neither.
std::optional<std::int32_t> read_power_line(const QuorvaApi &api, int kind) {
  switch (kind) {
    case QUORVA_QUERY_MINIMUM: return 0;
    case QUORVA_QUERY_MAXIMUM: return 1;
    default: {
      int mode = kPowerLineOther;
      api.getFrequency(&mode, kind);
      return mode;
    }
  }
}

// Switching automatic focus off keeps the lens where it is: the library sets a position with it.
void write_focus_auto(const QuorvaApi &api, std::int32_t on) {
  if (on != 0) {
    api.setFocus(0, 0);
    return;
  }
  if (const auto position = read_focus_position(api, QUORVA_QUERY_CURRENT)) {
    api.setFocus(1, static_cast<uint16_t>(*position));
  }
}

const std::vector<Control> kControls = {
    {"brightness", ValueType::Number, read_word<&QuorvaApi::getBrightness, true>,
     [](const QuorvaApi &api, std::int32_t v) { api.setBrightness(static_cast<int16_t>(v)); }, true, false},
    {"contrast", ValueType::Number, read_word<&QuorvaApi::getContrast, false>,
     [](const QuorvaApi &api, std::int32_t v) { api.setContrast(static_cast<uint16_t>(v)); }, true, false},
    {"gamma", ValueType::Number, read_word<&QuorvaApi::getGamma, false>,
     [](const QuorvaApi &api, std::int32_t v) { api.setGamma(static_cast<uint16_t>(v)); }, true, false},
    {"hue", ValueType::Number, read_word<&QuorvaApi::getHue, true>,
     [](const QuorvaApi &api, std::int32_t v) { api.setHue(static_cast<int16_t>(v)); }, true, false},
    {"saturation", ValueType::Number, read_word<&QuorvaApi::getSaturation, false>,
     [](const QuorvaApi &api, std::int32_t v) { api.setSaturation(static_cast<uint16_t>(v)); }, true, false},
    {"sharpness", ValueType::Number, read_word<&QuorvaApi::getSharpness, false>,
     [](const QuorvaApi &api, std::int32_t v) { api.setSharpness(static_cast<uint16_t>(v)); }, true, false},
    {"white-balance", ValueType::Number, read_word<&QuorvaApi::getWhiteBalance, false>,
     [](const QuorvaApi &api, std::int32_t v) { api.setWhiteBalance(static_cast<uint16_t>(v)); }, true, false},
    {"auto-white-balance", ValueType::Switch, read_flag<&QuorvaApi::getAutoWhiteBalance, false>,
     [](const QuorvaApi &api, std::int32_t v) { api.setAutoWhiteBalance(v != 0 ? 1 : 0); }, false, false},
    // The library's flag says "manual"; the control says "automatic".
    {"focus-auto", ValueType::Switch, read_flag<&QuorvaApi::getFocus, true>, write_focus_auto, false, false},
    // Setting a position switches automatic focus off first.
    {"focus-position", ValueType::Number, read_focus_position,
     [](const QuorvaApi &api, std::int32_t v) { api.setFocus(1, static_cast<uint16_t>(v)); }, true, false},
    {"power-line", ValueType::PowerLine, read_power_line,
     [](const QuorvaApi &api, std::int32_t v) { api.setFrequency(v); }, false, false},
    {"exposure", ValueType::Number, read_exposure,
     [](const QuorvaApi &api, std::int32_t v) { api.setExposure(static_cast<int16_t>(v)); }, true, true},
    {"ae-lock", ValueType::Switch, read_exposure_lock,
     [](const QuorvaApi &api, std::int32_t v) { api.setAutoExposureLock(v != 0); }, false, false, true},
};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Optimal string alignment distance: insertions, deletions, substitutions and swaps of two
// neighbours, each counting one.
std::size_t slips_between(const std::string &a, const std::string &b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

const std::vector<Control> &all_controls() { return kControls; }

const Control *find_control(const std::string &name) {
  for (const Control &control : kControls) {
    if (name == control.name) return &control;
  }
  return nullptr;
}

const Control *similar_control(const std::string &name) {
  const std::string typed = lower(name);
  // Two slips in a long name, one in a short one: "iso" is no slip from "hue".
  const std::size_t allowed = typed.size() >= 6 ? 2 : 1;
  const Control *best = nullptr;
  std::size_t best_slips = allowed + 1;
  bool tie = false;
  for (const Control &control : kControls) {
    const std::size_t slips = slips_between(typed, control.name);
    if (slips < best_slips) {
      best = &control;
      best_slips = slips;
      tie = false;
    } else if (slips == best_slips) {
      tie = true;
    }
  }
  return tie || best_slips > allowed ? nullptr : best;
}

std::string control_names() {
  std::string names;
  for (const Control &control : kControls) {
    if (!names.empty()) names += ", ";
    names += control.name;
  }
  return names;
}

ParsedValue parse_value(const Control &control, const std::string &text) {
  const std::string word = lower(text);
  switch (control.type) {
    case ValueType::Number: {
      // Decimal only, the whole text; a value beyond int32_t is as much out of range as any other
      // and is refused by the range check with the camera's figures.
      const char *first = text.data();
      const char *last = text.data() + text.size();
      if (first != last && *first == '+') ++first;
      long long value = 0;
      const auto [end, error] = std::from_chars(first, last, value);
      if (first == last || end != last) return {std::nullopt, "'" + text + "' is not a number"};
      if (error == std::errc::result_out_of_range || value < std::numeric_limits<std::int32_t>::min() ||
          value > std::numeric_limits<std::int32_t>::max()) {
        return {std::nullopt, "'" + text + "' is out of range"};
      }
      return {static_cast<std::int32_t>(value), {}};
    }
    case ValueType::Switch:
      if (word == "on" || word == "1" || word == "true") return {1, {}};
      if (word == "off" || word == "0" || word == "false") return {0, {}};
      return {std::nullopt, "'" + text + "' is not on or off (on, off, 1, 0, true, false)"};
    case ValueType::PowerLine:
      if (word == "off") return {0, {}};
      if (word == "50hz") return {1, {}};
      return {std::nullopt, "'" + text + "' is not a power-line mode (off, 50hz)"};
  }
  return {std::nullopt, "unknown value type"};
}

std::string value_text(const Control &control, std::int32_t value) {
  switch (control.type) {
    case ValueType::Number: return std::to_string(value);
    case ValueType::Switch: return value != 0 ? "on" : "off";
    case ValueType::PowerLine: return value == 0 ? "off" : value == 1 ? "50hz" : "other";
  }
  return std::to_string(value);
}

std::string event_name(const char *library_name) {
  static const std::pair<const char *, const char *> kNames[] = {
      {"ev", "exposure"},
      {"focusStatus", "focus-status"},
      {"FocusMode", "focus-mode"},
      {"Whitebalance Value", "white-balance"},
  };
  for (const auto &[from, to] : kNames) {
    if (std::strcmp(library_name, from) == 0) return to;
  }
  return library_name;
}

}  // namespace tarqen_session
