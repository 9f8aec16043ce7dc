// Operations given a NULL out-parameter, with and without a connection: nothing sent, no crash.
#include <functional>

#include "camera_fixture.h"
#include "case_name.h"

namespace tarqen_test {
namespace {

// Crosses a table of library calls, each handed a null pointer, with two connection states and
// runs every pair as a test of its own. null_rows() builds the pairs, and the test body starts the
// camera if the row asks for it, makes the call and compares ctrl_lines() with an empty list. A
// call that needs a further check makes it inside its own lambda.
struct NullCase {
  const char *name;
  std::function<void()> call;
};

struct NullRow {
  NullCase op;
  bool connected;
};

std::ostream &operator<<(std::ostream &os, const NullRow &r) {
  return os << r.op.name << (r.connected ? "/Connected" : "/NoConnection");
}

class NullOutputTest : public CameraTest, public ::testing::WithParamInterface<NullRow> {};

// Catches an operation that dereferences a NULL output (the process dies with the camera
// claimed) or asks the camera for an answer it has nowhere to put.
TEST_P(NullOutputTest, SendsNothing) {
  if (GetParam().connected) start_parked();
  GetParam().op.call();
  // The whole list must be empty, so in a connected row a control line listed from start_parked()
  // would fail the test as well.
  EXPECT_EQ(ctrl_lines(), std::vector<std::string>{});
}

const NullCase kNullCases[] = {
    {"GetBrightness", [] { quorva_getBrightness(nullptr, QUORVA_QUERY_CURRENT); }},
    {"GetContrast", [] { quorva_getContrast(nullptr, QUORVA_QUERY_CURRENT); }},
    {"GetGamma", [] { quorva_getGamma(nullptr, QUORVA_QUERY_CURRENT); }},
    {"GetHue", [] { quorva_getHue(nullptr, QUORVA_QUERY_CURRENT); }},
    {"GetSaturation", [] { quorva_getSaturation(nullptr, QUORVA_QUERY_CURRENT); }},
    {"GetSharpness", [] { quorva_getSharpness(nullptr, QUORVA_QUERY_CURRENT); }},
    {"GetWhiteBalance", [] { quorva_getWhiteBalance(nullptr, QUORVA_QUERY_CURRENT); }},
    {"GetAutoWhiteBalance", [] { quorva_getAutoWhiteBalance(nullptr, QUORVA_QUERY_CURRENT); }},
    {"GetFocus", [] { quorva_getFocus(nullptr, QUORVA_QUERY_CURRENT); }},
    {"GetFocusValue", [] { quorva_getFocusValue(nullptr, QUORVA_QUERY_DEFAULT); }},
    {"GetFrequency", [] { quorva_getFrequency(nullptr, QUORVA_QUERY_MAXIMUM); }},
    {"GetUVCPropertyOutput", [] { quorva_getUVCProperty("getBrightness", nullptr, QUORVA_QUERY_CURRENT); }},
    {"GetUVCPropertyName",
     [] {
       // Here the name is null and the output is valid. Starting from -7 rather than 0 lets a
       // stored zero show up as a change.
       int16_t v = -7;
       quorva_getUVCProperty(nullptr, &v, QUORVA_QUERY_CURRENT);
       EXPECT_EQ(v, -7);
     }},
    {"GetExposureCurrent", [] { quorva_getExposure(nullptr, QUORVA_QUERY_CURRENT); }},
    {"GetExposureDefault", [] { quorva_getExposure(nullptr, QUORVA_QUERY_DEFAULT); }},
    {"GetAutoExposureLock", [] { quorva_getAutoExposureLock(nullptr); }},
    {"GetFirmwareVersion", [] { quorva_getFirmwareVersion(nullptr); }},
    {"InitRecord", [] { init_Quorva(nullptr); }},
};

// Joins with an underscore, as in GetHue_Connected, where operator<< prints a slash: GoogleTest
// accepts only letters, digits and underscores in parameterized test names.
std::string case_name(const NullRow &row) {
  return std::string(row.op.name) + (row.connected ? "_Connected" : "_NoConnection");
}

// Each operation gives two neighbouring rows, the unconnected one first, so 18 table entries
// become 36 tests.
std::vector<NullRow> null_rows() {
  std::vector<NullRow> rows;
  for (const NullCase &op : kNullCases) {
    for (bool connected : {false, true}) rows.push_back({op, connected});
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Operations, NullOutputTest, ::testing::ValuesIn(null_rows()), CaseName());

}  // namespace
}  // namespace tarqen_test
