#include "status_model.h"

namespace tarqen_test {

std::vector<ModelEvent> StatusModel::apply(const std::uint8_t *report) {
  std::vector<ModelEvent> events;

  // Exposure: only 1 to 15 is a value; an equal one is no change.
  const int exposure = report[1];
  if (exposure >= 1 && exposure <= 15 && exposure != ev) {
    ev = exposure;
    events.push_back({"ev", exposure});
  }

  // Focus state to focus status: 0 -> 0; 2, 3 -> 1; every other state says nothing.
  int status = -1;
  if (report[2] == 0) status = 0;
  if (report[2] == 2 || report[2] == 3) status = 1;
  if (status != -1 && status != focus_status) {
    focus_status = status;
    events.push_back({"focusStatus", status});
  }

  // Focus mode: every byte value is accepted.
  const int mode = report[3];
  if (mode != focus_mode) {
    focus_mode = mode;
    events.push_back({"FocusMode", mode});
  }

  // White balance: big-endian, read as two's complement, valid from 2200 to 7500 kelvin.
  int kelvin = report[6] * 256 + report[7];
  if (kelvin >= 32768) kelvin -= 65536;
  if (kelvin >= 2200 && kelvin <= 7500 && kelvin != white_balance) {
    white_balance = kelvin;
    events.push_back({"Whitebalance Value", kelvin});
  }
  return events;
}

}  // namespace tarqen_test
