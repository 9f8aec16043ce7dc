// The status report parser on its own: which fields of a report raise which events, and what the
// caches hold afterwards.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "case_name.h"
#include "tarqen_cam_internal.h"

namespace {

using tarqen_cam::StatusCaches;

// An expected or raised event in the form the rows write it, with the name as text, so that
// comparing two vectors checks names, values, order and number in one go.
struct Event {
  std::string name;
  int16_t value;
  // Both parts must match, and the vector comparison in the test relies on this operator: a right
  // name with a wrong value counts as a different event.
  bool operator==(const Event &o) const { return name == o.name && value == o.value; }
};

// Lets a failed comparison print readable events such as "ev=7" instead of raw bytes.
std::ostream &operator<<(std::ostream &os, const Event &e) { return os << e.name << "=" << e.value; }

// The caches a fresh process starts with.
constexpr StatusCaches kInitial{1, -1, -1, -1};
// Caches that already hold the model camera's first report.
constexpr StatusCaches kSettled{7, 0, 1, 5000};

// One row: starting caches plus five report bytes, and the events and caches that must follow.
// Rows are filled by position, and the five bytes share a type, so reordering these fields would
// still compile while changing what the rows mean.
struct ReportCase {
  const char *name;
  // The starting state matters because a value equal to its cache raises nothing: the report 07 00
  // 01 1D 4C raises four events from kInitial and none from {7, 0, 1, 7500}.
  StatusCaches before;
  // Bytes 1, 2, 3, 6, 7 of the report; every other byte is filled with 0xA5 so that a parser
  // reading the wrong offset shows.
  uint8_t ev, focus, mode, wb_high, wb_low;
  // In the order they must be raised; an empty list means that each value was ignored or already
  // cached.
  std::vector<Event> events;
  // An ignored value must leave its cache alone, even at -1: focus byte 1 and temperature 0 on
  // kInitial keep both -1s, while mode 0 is stored.
  StatusCaches after;
};

std::ostream &operator<<(std::ostream &os, const ReportCase &c) { return os << c.name; }

class StatusReportTest : public ::testing::TestWithParam<ReportCase> {};

// Catches a field read at the wrong offset or range, a wrong event name or order, an event for an
// unchanged value, and a cache updated from an ignored value.
TEST_P(StatusReportTest, RaisesEventsAndUpdatesCaches) {
  const ReportCase &c = GetParam();
  uint8_t report[tarqen_cam::kStatusReportSize];
  std::memset(report, 0xA5, sizeof report);
  report[1] = c.ev;
  report[2] = c.focus;
  report[3] = c.mode;
  report[6] = c.wb_high;
  report[7] = c.wb_low;

  StatusCaches caches = c.before;
  const tarqen_cam::StatusEvents raised = tarqen_cam::apply_status_report(report, caches);

  std::vector<Event> events;
  for (std::size_t i = 0; i < raised.count; ++i) {
    events.push_back({tarqen_cam::status_event_name(raised.items[i].kind), raised.items[i].value});
  }
  EXPECT_EQ(events, c.events);
  // ev, focus status, focus mode, white balance.
  EXPECT_EQ(caches.values, c.after.values);
}

// Most rows start from kSettled and repeat its values (0x13, 0x88 is 5000) except in the field
// under test, so an extra event points at that field. The limits are tried from both sides:
// exposure 0 and 1, 15 and 16; temperature 2199 and 2200, 7500 and 7501. Exposure 0x87 must not be
// masked down to 7, and 0x8898 is negative as a signed 16-bit value, so it must not pass as 2200
// with a stray top bit.
INSTANTIATE_TEST_SUITE_P(
    Reports, StatusReportTest,
    ::testing::Values(
        ReportCase{"FirstReportRaisesAllFourInOrder",
                   kInitial,
                   0x07,
                   0x00,
                   0x01,
                   0x1D,
                   0x4C,
                   {{"ev", 7}, {"focusStatus", 0}, {"FocusMode", 1}, {"Whitebalance Value", 7500}},
                   {7, 0, 1, 7500}},
        ReportCase{"SameReportAgainRaisesNothing", {7, 0, 1, 7500}, 0x07, 0x00, 0x01, 0x1D, 0x4C, {}, {7, 0, 1, 7500}},
        ReportCase{"ExposureOneMatchesInitialCache",
                   kInitial,
                   0x01,
                   0x01,
                   0x00,
                   0x00,
                   0x00,
                   {{"FocusMode", 0}},
                   {1, -1, 0, -1}},
        ReportCase{"ExposureZeroIgnored", kSettled, 0x00, 0x00, 0x01, 0x13, 0x88, {}, kSettled},
        ReportCase{"ExposureFifteenAccepted", kSettled, 0x0F, 0x00, 0x01, 0x13, 0x88, {{"ev", 15}}, {15, 0, 1, 5000}},
        ReportCase{"ExposureSixteenIgnored", kSettled, 0x10, 0x00, 0x01, 0x13, 0x88, {}, kSettled},
        ReportCase{"ExposureHighBitIgnored", kSettled, 0x87, 0x00, 0x01, 0x13, 0x88, {}, kSettled},
        ReportCase{
            "FocusStateZeroFromOne", {7, 1, 1, 5000}, 0x07, 0x00, 0x01, 0x13, 0x88, {{"focusStatus", 0}}, kSettled},
        ReportCase{"FocusStateOneIgnoredWhateverTheCache",
                   kInitial,
                   0x01,
                   0x01,
                   0x05,
                   0x00,
                   0x00,
                   {{"FocusMode", 5}},
                   {1, -1, 5, -1}},
        ReportCase{"FocusStateOneIgnoredWhenCacheZero", kSettled, 0x07, 0x01, 0x01, 0x13, 0x88, {}, kSettled},
        ReportCase{
            "FocusStateTwoIsFocused", kSettled, 0x07, 0x02, 0x01, 0x13, 0x88, {{"focusStatus", 1}}, {7, 1, 1, 5000}},
        ReportCase{
            "FocusStateThreeIsFocused", kSettled, 0x07, 0x03, 0x01, 0x13, 0x88, {{"focusStatus", 1}}, {7, 1, 1, 5000}},
        ReportCase{
            "FocusStateThreeWhenAlreadyFocused", {7, 1, 1, 5000}, 0x07, 0x03, 0x01, 0x13, 0x88, {}, {7, 1, 1, 5000}},
        ReportCase{"FocusStateFourIgnored", kSettled, 0x07, 0x04, 0x01, 0x13, 0x88, {}, kSettled},
        ReportCase{"FocusStateAboveFourIgnored", {7, 1, 1, 5000}, 0x07, 0xFF, 0x01, 0x13, 0x88, {}, {7, 1, 1, 5000}},
        ReportCase{"FocusModeAnyValuePassedOn",
                   kSettled,
                   0x07,
                   0x00,
                   0xFF,
                   0x13,
                   0x88,
                   {{"FocusMode", 255}},
                   {7, 0, 255, 5000}},
        ReportCase{"FocusModeZero", kSettled, 0x07, 0x00, 0x00, 0x13, 0x88, {{"FocusMode", 0}}, {7, 0, 0, 5000}},
        ReportCase{"Temperature2199Ignored", kSettled, 0x07, 0x00, 0x01, 0x08, 0x97, {}, kSettled},
        ReportCase{"Temperature2200Accepted",
                   kSettled,
                   0x07,
                   0x00,
                   0x01,
                   0x08,
                   0x98,
                   {{"Whitebalance Value", 2200}},
                   {7, 0, 1, 2200}},
        ReportCase{"Temperature7500Accepted",
                   kSettled,
                   0x07,
                   0x00,
                   0x01,
                   0x1D,
                   0x4C,
                   {{"Whitebalance Value", 7500}},
                   {7, 0, 1, 7500}},
        ReportCase{"Temperature7501Ignored", kSettled, 0x07, 0x00, 0x01, 0x1D, 0x4D, {}, kSettled},
        ReportCase{"TemperatureNegativeIgnored", kSettled, 0x07, 0x00, 0x01, 0x88, 0x98, {}, kSettled},
        ReportCase{"TemperatureBigEndian",
                   kSettled,
                   0x07,
                   0x00,
                   0x01,
                   0x0F,
                   0xA0,
                   {{"Whitebalance Value", 4000}},
                   {7, 0, 1, 4000}},
        ReportCase{"EveryFieldChangesAtOnce",
                   kSettled,
                   0x03,
                   0x02,
                   0x00,
                   0x0B,
                   0xB8,
                   {{"ev", 3}, {"focusStatus", 1}, {"FocusMode", 0}, {"Whitebalance Value", 3000}},
                   {3, 1, 0, 3000}}),
    tarqen_test::CaseName());

}  // namespace
