// The status report's event rules restated on their own, field by field in plain int arithmetic,
// sharing no code with the library: the reference the status parser fuzzer and the nothing-lost test
// check the library against. A report raises an event for each field that holds a valid value
// differing from the last one raised, in the order exposure, focus status, focus mode, white balance.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarqen_test {

struct ModelEvent {
  std::string name;
  int value;
};

struct StatusModel {
  // What a fresh process starts from (exposure 1, the rest "none yet").
  int ev = 1;
  int focus_status = -1;
  int focus_mode = -1;
  int white_balance = -1;

  // Applies one 16-byte report and returns the events it raises.
  std::vector<ModelEvent> apply(const std::uint8_t *report);
};

}  // namespace tarqen_test
