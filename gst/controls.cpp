#include "controls.h"

#include <cstdint>
#include <cstring>
#include <limits>

#include "tarqen_cam.h"

namespace tarqen_gst {
namespace {

using WordGetter = void (*)(int16_t *, int);
using FlagGetter = void (*)(bool *, int);

// The library leaves an output as it was when the camera does not answer, and any int16_t is a
// value some camera could report: a read into INT16_MIN that stays so is repeated into INT16_MAX,
// and only an output that kept both was never written.
template <WordGetter Get, bool Signed>
std::optional<int> read_word(int kind) {
  int16_t value = std::numeric_limits<int16_t>::min();
  Get(&value, kind);
  if (value == std::numeric_limits<int16_t>::min()) {
    value = std::numeric_limits<int16_t>::max();
    Get(&value, kind);
    if (value == std::numeric_limits<int16_t>::max()) return std::nullopt;
  }
  // The unsigned controls come back through int16_t too; their values are 0..65535.
  if (Signed) return int{value};
  return int{static_cast<uint16_t>(value)};
}

// The same for the flags: a read into true that stays true is repeated into false.
template <FlagGetter Get, bool Inverted>
std::optional<int> read_flag(int kind) {
  bool value = true;
  Get(&value, kind);
  if (value) {
    value = false;
    Get(&value, kind);
    if (!value) return std::nullopt;
  }
  return value != Inverted ? 1 : 0;
}

std::optional<int> read_focus_position(int kind) { return read_word<quorva_getFocusValue, false>(kind); }

// Default, minimum and maximum are the library's fixed figures; the current value is the one the
// last status report carried, nothing before any did.
std::optional<int> read_exposure(int kind) {
  int16_t value = std::numeric_limits<int16_t>::min();
  quorva_getExposure(&value, kind);
  if (value == std::numeric_limits<int16_t>::min()) return std::nullopt;
  return int{value};
}

std::optional<int> read_exposure_lock(int kind) {
  switch (kind) {
    case QUORVA_QUERY_CURRENT: {
      bool locked = false;
      quorva_getAutoExposureLock(&locked);
      return locked ? 1 : 0;
    }
    case QUORVA_QUERY_MAXIMUM: return 1;
    default: return 0;
  }
}

// The library sets and reports two modes only; the camera's own maximum (60 Hz) would read back as
// neither.
std::optional<int> read_power_line(int kind) {
  switch (kind) {
    case QUORVA_QUERY_MINIMUM: return 0;
    case QUORVA_QUERY_MAXIMUM: return 1;
    default: {
      int mode = kPowerLineOther;
      quorva_getFrequency(&mode, kind);
      return mode;
    }
  }
}

// Switching automatic focus off keeps the lens where it is: the library sets a position with it.
void write_focus_auto(int on) {
  if (on != 0) {
    quorva_setFocus(0, 0);
    return;
  }
  if (const auto position = read_focus_position(QUORVA_QUERY_CURRENT)) {
    quorva_setFocus(1, static_cast<uint16_t>(*position));
  }
}

constexpr int kInt16Min = std::numeric_limits<int16_t>::min();
constexpr int kInt16Max = std::numeric_limits<int16_t>::max();
constexpr int kUint16Max = std::numeric_limits<uint16_t>::max();

const std::vector<Control> kControls = {
    {"brightness", "Brightness", ControlType::Number, kInt16Min, kInt16Max, read_word<quorva_getBrightness, true>,
     [](int v) { quorva_setBrightness(static_cast<int16_t>(v)); }, true, false},
    {"contrast", "Contrast", ControlType::Number, 0, kUint16Max, read_word<quorva_getContrast, false>,
     [](int v) { quorva_setContrast(static_cast<uint16_t>(v)); }, true, false},
    {"gamma", "Gamma", ControlType::Number, 0, kUint16Max, read_word<quorva_getGamma, false>,
     [](int v) { quorva_setGamma(static_cast<uint16_t>(v)); }, true, false},
    {"hue", "Hue", ControlType::Number, kInt16Min, kInt16Max, read_word<quorva_getHue, true>,
     [](int v) { quorva_setHue(static_cast<int16_t>(v)); }, true, false},
    {"saturation", "Saturation", ControlType::Number, 0, kUint16Max, read_word<quorva_getSaturation, false>,
     [](int v) { quorva_setSaturation(static_cast<uint16_t>(v)); }, true, false},
    {"sharpness", "Sharpness", ControlType::Number, 0, kUint16Max, read_word<quorva_getSharpness, false>,
     [](int v) { quorva_setSharpness(static_cast<uint16_t>(v)); }, true, false},
    {"white-balance", "White balance temperature in kelvin (used while auto-white-balance is off)", ControlType::Number,
     0, kUint16Max, read_word<quorva_getWhiteBalance, false>,
     [](int v) { quorva_setWhiteBalance(static_cast<uint16_t>(v)); }, true, false},
    {"auto-white-balance", "Automatic white balance", ControlType::Switch, 0, 1,
     read_flag<quorva_getAutoWhiteBalance, false>, [](int v) { quorva_setAutoWhiteBalance(v != 0 ? 1 : 0); }, false,
     false},
    // The library's flag says "manual"; the control says "automatic".
    {"focus-auto", "Automatic focus", ControlType::Switch, 0, 1, read_flag<quorva_getFocus, true>, write_focus_auto,
     false, false},
    {"focus-position", "Lens position; setting it switches focus-auto off", ControlType::Number, 0, kUint16Max,
     read_focus_position, [](int v) { quorva_setFocus(1, static_cast<uint16_t>(v)); }, true, false},
    {"power-line", "Power-line frequency filter", ControlType::PowerLine, kPowerLineOther, 1, read_power_line,
     [](int v) { quorva_setFrequency(v); }, false, false},
    {"exposure", "Exposure value; the camera's status reports show it once applied", ControlType::Number, 1, 15,
     read_exposure, [](int v) { quorva_setExposure(static_cast<int16_t>(v)); }, true, false},
    {"ae-lock", "Automatic exposure locked (the camera cannot be asked: reads what was last set)", ControlType::Switch,
     0, 1, read_exposure_lock, [](int v) { quorva_setAutoExposureLock(v != 0); }, false, true},
};

}  // namespace

const std::vector<Control> &all_controls() { return kControls; }

const Control *find_control(const char *name) {
  for (const Control &control : kControls) {
    if (std::strcmp(name, control.name) == 0) return &control;
  }
  return nullptr;
}

const char *event_name(const char *library_name) {
  static const struct {
    const char *from;
    const char *to;
  } kNames[] = {
      {"ev", "exposure"},
      {"focusStatus", "focus-status"},
      {"FocusMode", "focus-mode"},
      {"Whitebalance Value", "white-balance"},
  };
  for (const auto &name : kNames) {
    if (std::strcmp(library_name, name.from) == 0) return name.to;
  }
  return library_name;
}

}  // namespace tarqen_gst
