// Nothing lost: a scripted run of status reports, changing every field, delivers exactly the events
// the reference model allows, in order, each once.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>

#include "camera_test.h"
#include "deadline.h"
#include "event_recorder.h"
#include "frame_recorders.h"
#include "status_model.h"
#include "tarqen_cam_internal.h"
#include "tarqen_vcam.h"

namespace tarqen_test {
namespace {

using Report = std::array<uint8_t, 16>;

// The events the reference model says a report raises, as the recorder would record them.
std::vector<Event> expected_events(StatusModel &model, const Report &report, bool on_worker) {
  std::vector<Event> events;
  for (const ModelEvent &e : model.apply(report.data())) events.push_back({e.name, e.value, on_worker});
  return events;
}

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

using NothingLost = CameraTest;

// Catches an event lost, raised twice, raised for an ignored or unchanged value, delivered out of
// order or on the wrong thread, and caches that drift from the reports over a long run (the
// unread bytes are scrambled, so a parser reading the wrong offset shows too). The worker is held
// in the callback of the first event's name meanwhile, so that name's later events are handed over
// to it and only the newest is delivered, on the worker, once its callback returns; one delivered
// by this thread alongside would run two callbacks of one name at once.
TEST_F(NothingLost, FiftyScriptedReportsDeliverExactlyTheAllowedEventsInOrder) {
  const std::vector<Report> reports = scripted_reports();
  StatusModel model;
  const std::vector<Event> first = expected_events(model, reports[0], true);
  ASSERT_EQ(first.size(), 1u) << "the script's first report must raise one event";
  const std::string held = first[0].name;
  std::vector<Event> expected = first;
  std::vector<Event> handed_over;
  std::map<std::string, std::size_t> kinds{{held, 1}};
  for (std::size_t i = 1; i < reports.size(); ++i) {
    for (const Event &e : expected_events(model, reports[i], false)) {
      ++kinds[e.name];
      if (e.name == held) {
        handed_over = {{e.name, e.value, true}};
      } else {
        expected.push_back(e);
      }
    }
  }
  ASSERT_EQ(kinds.size(), 4u) << "the script must change every field";
  for (const auto &[name, count] : kinds) ASSERT_GE(count, 5u) << name << " must change several times";

  tarqen_vcam::ScopedKnob script("TARQEN_VCAM_STATUS", knob_value(reports));
  // The worker's first poll read report 0 and is held in its one event; reports 1 to 49 are read by
  // this thread's queries, one each.
  start(FrameCounter::callback, true);
  for (std::size_t i = 1; i < reports.size(); ++i) quorva_Retrieve_all_xu();
  EXPECT_EQ(EventRecorder::instance().events(), expected);
  EXPECT_EQ(cache_ev, model.ev);
  EXPECT_EQ(cache_focusStatus, model.focus_status);
  EXPECT_EQ(cache_AFType, model.focus_mode);
  EXPECT_EQ(cache_wb_value, model.white_balance);

  // The last report repeats from here on: the worker's next polls raise nothing more.
  tarqen_vcam::clear_transcript();
  EventRecorder::instance().release();
  ASSERT_TRUE(wait_until([] {
    std::size_t reads = 0;
    for (const std::string &line : tarqen_vcam::transcript()) reads += line.rfind("ctrl a1 81 0f00 0600 16 ", 0) == 0;
    return reads >= 1;
  })) << "the worker did not poll again";
  ASSERT_TRUE(stop_and_wait());
  expected.insert(expected.end(), handed_over.begin(), handed_over.end());
  EXPECT_EQ(EventRecorder::instance().events(), expected);
}

}  // namespace
}  // namespace tarqen_test
