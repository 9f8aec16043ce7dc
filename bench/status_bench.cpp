// Cost of one status report through the status parser, per call (Google Benchmark). The worker
// parses one report a second, so this matters only as a check that it stays negligible.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>

#include "tarqen_cam_internal.h"

namespace {

void BM_StatusReport(benchmark::State &state) {
  // Alternating reports, so every call changes every field and raises four events.
  const uint8_t reports[2][tarqen_cam::kStatusReportSize] = {{0, 7, 0, 1, 0, 0, 0x13, 0x88},
                                                             {0, 8, 2, 0, 0, 0, 0x1D, 0x4C}};
  tarqen_cam::StatusCaches caches{1, -1, -1, -1};
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(tarqen_cam::apply_status_report(reports[i++ & 1], caches));
  }
}
BENCHMARK(BM_StatusReport);

}  // namespace

BENCHMARK_MAIN();
