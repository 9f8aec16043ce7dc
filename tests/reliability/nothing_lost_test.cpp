// Nothing lost: a scripted run of status reports, changing every field, delivers exactly the events
// the rules allow, in order, each once.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "support.h"
#include "tarqen_cam_internal.h"
#include "tarqen_vcam.h"

namespace tarqen_test {
namespace {

using Report = std::array<uint8_t, 16>;

// The event rules, restated for the test: a field raises its event when it holds a valid value
// that differs from the last one raised (exposure 1-15; focus state 0 -> 0, 2 or 3 -> 1; any focus
// mode; 2200-7500 K read big-endian and signed), in the order exposure, focus, mode, white balance.
struct Model {
  int ev = 1, focus = -1, mode = -1, wb = -1;

  std::vector<Event> apply(const Report &r, bool on_worker) {
    std::vector<Event> out;
    if (r[1] >= 1 && r[1] <= 15 && r[1] != ev) out.push_back({"ev", ev = r[1], on_worker});
    const int status = r[2] == 0 ? 0 : (r[2] == 2 || r[2] == 3) ? 1 : -1;
    if (status >= 0 && status != focus) out.push_back({"focusStatus", focus = status, on_worker});
    if (r[3] != mode) out.push_back({"FocusMode", mode = r[3], on_worker});
    const int kelvin = static_cast<int16_t>(r[6] << 8 | r[7]);
    if (kelvin >= 2200 && kelvin <= 7500 && kelvin != wb) out.push_back({"Whitebalance Value", wb = kelvin, on_worker});
    return out;
  }
};

// 50 reports. The first raises one event only (so the worker can be held in it with nothing of its
// report still to deliver); the rest walk every field through repeats, valid changes and the values
// that must be ignored, with the bytes the library does not read scrambled throughout.
std::vector<Report> scripted_reports() {
  const uint8_t evs[] = {1, 7, 7, 0, 15, 16, 2, 255, 2, 9, 1};
  const uint8_t focus[] = {1, 0, 0, 1, 2, 3, 4, 0, 255, 3, 2, 0, 1};
  const uint8_t modes[] = {9, 9, 0, 1, 1, 255, 0, 2, 2};
  const int16_t kelvins[] = {0, 5000, 5000, 2199, 2200, 7500, 7501, -5000, 3000, 2200, 32767, 4600};
  std::mt19937 random(42);
  std::vector<Report> reports;
  for (std::size_t i = 0; i < 50; ++i) {
    Report r;
    for (uint8_t &b : r) b = static_cast<uint8_t>(random());
    r[1] = evs[i % std::size(evs)];
    r[2] = focus[i % std::size(focus)];
    r[3] = modes[i % std::size(modes)];
    const auto kelvin = static_cast<uint16_t>(kelvins[i % std::size(kelvins)]);
    r[6] = static_cast<uint8_t>(kelvin >> 8);
    r[7] = static_cast<uint8_t>(kelvin);
    reports.push_back(r);
  }
  return reports;
}

std::string knob_value(const std::vector<Report> &reports) {
  std::string value;
  char hex[3];
  for (const Report &r : reports) {
    if (!value.empty()) value += ',';
    for (uint8_t b : r) {
      std::snprintf(hex, sizeof hex, "%02x", b);
      value += hex;
    }
  }
  return value;
}

using NothingLost = ReliabilityTest;

// Catches an event lost, raised twice, raised for an ignored or unchanged value, delivered out of
// order or on the wrong thread, and caches that drift from the reports over a long run (the
// unread bytes are scrambled, so a parser reading the wrong offset shows too).
TEST_F(NothingLost, FiftyScriptedReportsDeliverExactlyTheAllowedEventsInOrder) {
  const std::vector<Report> reports = scripted_reports();
  Model model;
  const std::vector<Event> first = model.apply(reports[0], true);
  ASSERT_EQ(first.size(), 1u) << "the script's first report must raise one event";
  std::vector<Event> expected = first;
  for (std::size_t i = 1; i < reports.size(); ++i) {
    const std::vector<Event> step = model.apply(reports[i], false);
    expected.insert(expected.end(), step.begin(), step.end());
  }
  std::size_t kinds[4] = {};
  for (const Event &e : expected) {
    kinds[e.name == "ev" ? 0 : e.name == "focusStatus" ? 1 : e.name == "FocusMode" ? 2 : 3]++;
  }
  for (std::size_t k : kinds) ASSERT_GE(k, 5u) << "the script must change every field several times";

  tarqen_vcam::ScopedKnob script("TARQEN_VCAM_STATUS", knob_value(reports));
  // The worker's first poll read report 0 and is held in its one event; reports 1 to 49 are read by
  // this thread's queries, one each.
  start(FrameCounter::callback, true);
  for (std::size_t i = 1; i < reports.size(); ++i) quorva_Retrieve_all_xu();
  EXPECT_EQ(EventRecorder::instance().events(), expected);
  EXPECT_EQ(cache_ev, model.ev);
  EXPECT_EQ(cache_focusStatus, model.focus);
  EXPECT_EQ(cache_AFType, model.mode);
  EXPECT_EQ(cache_wb_value, model.wb);

  // The last report repeats from here on: the worker's next polls raise nothing more.
  tarqen_vcam::clear_transcript();
  EventRecorder::instance().release();
  ASSERT_TRUE(wait_until([] {
    std::size_t reads = 0;
    for (const std::string &line : tarqen_vcam::transcript()) reads += line.rfind("ctrl a1 81 0f00 0600 16 ", 0) == 0;
    return reads >= 1;
  })) << "the worker did not poll again";
  ASSERT_TRUE(stop_and_wait());
  EXPECT_EQ(EventRecorder::instance().events(), expected);
}

}  // namespace
}  // namespace tarqen_test
