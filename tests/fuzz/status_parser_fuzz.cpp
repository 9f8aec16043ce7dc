// Fuzz target for the status report parser: the input is a sequence of 16-byte status reports,
// applied in turn to one set of caches, as the poll applies them over a process's life. After every
// report the parser's events and caches must equal those of the reference model
// (tests/support/status_model.h), which restates the event rules field by field without sharing any
// code with the library. Any mismatch aborts, so libFuzzer keeps the input as a finding.
//
// An input whose length leaves 8 bytes over a whole number of reports starts from the caches those
// 8 bytes give (four little-endian signed 16-bit values: exposure, focus status, focus mode, white
// balance) instead of a fresh process's, to reach cache values that no report sequence can produce.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "status_model.h"
#include "tarqen_cam_internal.h"

namespace {

constexpr std::size_t kReport = tarqen_cam::kStatusReportSize;
constexpr std::size_t kCachePrefix = 8;

int16_t read_le16(const uint8_t *p) { return static_cast<int16_t>(static_cast<uint16_t>(p[0] | p[1] << 8)); }

[[noreturn]] void mismatch(std::size_t index, const char *what) {
  std::fprintf(stderr, "status parser disagrees with the reference model at report %zu: %s\n", index, what);
  std::abort();
}

using Kind = tarqen_cam::StatusEventKind;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size) {
  tarqen_test::StatusModel model;
  tarqen_cam::StatusCaches caches{1, -1, -1, -1};
  if (size % kReport == kCachePrefix) {
    caches = {read_le16(data), read_le16(data + 2), read_le16(data + 4), read_le16(data + 6)};
    model.ev = caches[Kind::exposure];
    model.focus_status = caches[Kind::focus_status];
    model.focus_mode = caches[Kind::focus_mode];
    model.white_balance = caches[Kind::white_balance];
    data += kCachePrefix;
    size -= kCachePrefix;
  }

  for (std::size_t index = 0; index + kReport <= size; index += kReport) {
    uint8_t report[kReport];
    std::memcpy(report, data + index, kReport);
    const tarqen_cam::StatusEvents got = tarqen_cam::apply_status_report(report, caches);
    const std::vector<tarqen_test::ModelEvent> want = model.apply(data + index);

    const std::size_t n = index / kReport;
    if (got.count != want.size()) mismatch(n, "number of events");
    for (std::size_t i = 0; i < want.size(); ++i) {
      if (want[i].name != tarqen_cam::status_event_name(got.items[i].kind)) mismatch(n, "event name or order");
      if (got.items[i].value != want[i].value) mismatch(n, "event value");
    }
    if (caches[Kind::exposure] != model.ev || caches[Kind::focus_status] != model.focus_status ||
        caches[Kind::focus_mode] != model.focus_mode || caches[Kind::white_balance] != model.white_balance) {
      mismatch(n, "caches after the report");
    }
  }
  return 0;
}
