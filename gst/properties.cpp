#include "properties.h"

#include <cstdint>
#include <cstring>
#include <limits>

namespace tarqen_gst {
namespace {

constexpr int kInt16Min = std::numeric_limits<int16_t>::min();
constexpr int kInt16Max = std::numeric_limits<int16_t>::max();
constexpr int kUint16Max = std::numeric_limits<uint16_t>::max();

struct NamedProperty {
  const char *name;
  PropertySpec property;
};

// What each of the library's setters takes: int16_t for the signed controls, uint16_t for the
// unsigned ones, the library's fixed 1 to 15 for the exposure, 0 and 1 for the switches.
const NamedProperty kSpecs[] = {
    {"brightness", {"Brightness", kInt16Min, kInt16Max}},
    {"contrast", {"Contrast", 0, kUint16Max}},
    {"gamma", {"Gamma", 0, kUint16Max}},
    {"hue", {"Hue", kInt16Min, kInt16Max}},
    {"saturation", {"Saturation", 0, kUint16Max}},
    {"sharpness", {"Sharpness", 0, kUint16Max}},
    {"white-balance", {"White balance temperature in kelvin (used while auto-white-balance is off)", 0, kUint16Max}},
    {"auto-white-balance", {"Automatic white balance", 0, 1}},
    {"focus-auto", {"Automatic focus", 0, 1}},
    {"focus-position", {"Lens position; setting it switches focus-auto off", 0, kUint16Max}},
    {"power-line", {"Power-line frequency filter", tarqen_session::kPowerLineOther, 1}},
    {"exposure", {"Exposure value; the camera's status reports show it once applied", 1, 15}},
    {"ae-lock", {"Automatic exposure locked (the camera cannot be asked: reads what was last set)", 0, 1}},
};

}  // namespace

PropertySpec property_spec(const tarqen_session::Control &control) {
  for (const NamedProperty &named : kSpecs) {
    if (std::strcmp(named.name, control.name) == 0) return named.property;
  }
  // A control the table gained since: its name, and what an int16_t carries.
  return {control.name, kInt16Min, kInt16Max};
}

const QuorvaApi &camera_api() {
  static const QuorvaApi api = [] {
    QuorvaApi record{};
    init_Quorva(&record);
    return record;
  }();
  return api;
}

}  // namespace tarqen_gst
