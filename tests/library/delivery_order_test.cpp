// Status events raised on several threads at once: the callbacks of one name never overlap, each
// name's values come in the order the caches took them, and the last one is the cache's.
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "camera_fixture.h"
#include "deadline.h"
#include "frame_recorders.h"

namespace tarqen_test {
namespace {

const char kWhiteBalance[] = "Whitebalance Value";

struct Seen {
  std::mutex mutex;
  std::vector<int16_t> values;  // in the order the callbacks began
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
};
Seen seen;

// Stays a little while in the callback, as a program that draws the value would, so that a second
// callback of the same name running meanwhile would be seen.
void record_white_balance(const char *name, int16_t value) {
  if (std::strcmp(name, kWhiteBalance) != 0) return;
  if (seen.inside.fetch_add(1) != 0) seen.overlapped = true;
  {
    std::lock_guard<std::mutex> lock(seen.mutex);
    seen.values.push_back(value);
  }
  std::this_thread::sleep_for(std::chrono::microseconds(300));
  seen.inside.fetch_sub(1);
}

using DeliveryOrderTest = CameraTest;

// Catches two threads running the callback of one name at the same time, which lets a value reach
// the callback after a newer one, and the last value seen differ from the cache. The camera's white
// balance only rises, so the caches take its values in rising order.
TEST_F(DeliveryOrderTest, QueriesOnFourThreadsDeliverEachNameInOrder) {
  tarqen_vcam::set_control_value(3, 0x0B, 0);  // white balance auto off: the report carries the value
  tarqen_vcam::set_control_value(3, 0x0A, 2800);
  quorva_setStatusCallback(record_white_balance);
  quorva_startStreamming(FrameSizeRecorder::callback);
  ASSERT_TRUE(quorva_waitStreammingStarted(static_cast<uint32_t>(kDeadline.count())));

  // The queries go on until the changer has made all its changes, however the threads are
  // scheduled: on a loaded machine the queries alone could end before the first change.
  std::atomic<bool> changing{true};
  std::thread changer([&changing] {
    for (int32_t kelvin = 2801; kelvin <= 3100; ++kelvin) {
      tarqen_vcam::set_control_value(3, 0x0A, kelvin);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    changing = false;
  });
  std::vector<std::thread> queries;
  for (int t = 0; t < 4; ++t) {
    queries.emplace_back([&changing] {
      for (int i = 0; i < 200 || changing.load(); ++i) {
        int16_t ev = 0;
        quorva_getExposure(&ev, QUORVA_QUERY_CURRENT);
      }
    });
  }
  changer.join();
  for (std::thread &query : queries) query.join();
  finish();

  EXPECT_FALSE(seen.overlapped.load()) << "two callbacks of one name ran at once";
  std::lock_guard<std::mutex> lock(seen.mutex);
  ASSERT_GE(seen.values.size(), 2u) << "the white balance never changed";
  std::size_t backwards = 0;
  for (std::size_t i = 1; i < seen.values.size(); ++i) backwards += seen.values[i] <= seen.values[i - 1];
  EXPECT_EQ(backwards, 0u) << "values after a newer one, of " << seen.values.size();
  EXPECT_EQ(seen.values.back(), cache_wb_value) << "the last value seen is not the cache's";
}

}  // namespace
}  // namespace tarqen_test
