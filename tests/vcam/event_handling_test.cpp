// The event loop as libusb runs it for a program with several threads: one thread at a time
// handles a context's events, and a transfer's callback may close the handle it came on.
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "deadline.h"
#include "support.h"

namespace {

using namespace tarqen_test;

using EventHandling = VcamTest;

// A GET_DESCRIPTOR of the device descriptor, submitted asynchronously; the camera answers it at
// once, so each one completes in the next round of events.
struct DescriptorRead {
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(LIBUSB_CONTROL_SETUP_SIZE + 18);
  libusb_transfer *transfer = libusb_alloc_transfer(0);

  DescriptorRead(libusb_device_handle *h, libusb_transfer_cb_fn cb, void *user) {
    libusb_fill_control_setup(buffer.data(), 0x80, 0x06, 0x0100, 0, 18);
    libusb_fill_control_transfer(transfer, h, buffer.data(), cb, user, 1000);
  }
  ~DescriptorRead() { libusb_free_transfer(transfer); }
  DescriptorRead(const DescriptorRead &) = delete;
  DescriptorRead &operator=(const DescriptorRead &) = delete;
};

// What the callbacks of OverlapProbe saw.
struct Overlap {
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  std::atomic<int> done{0};
};

// Stays in the callback for a while, so that a second thread handling events at the same time
// would be seen running another callback meanwhile.
void LIBUSB_CALL overlap_probe(libusb_transfer *t) {
  auto &seen = *static_cast<Overlap *>(t->user_data);
  const int now = ++seen.inside;
  int most = seen.most_inside.load();
  while (now > most && !seen.most_inside.compare_exchange_weak(most, now)) {}
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  --seen.inside;
  ++seen.done;
}

// Catches callbacks that two threads handling events run at the same time: libusb lets one thread
// at a time handle events (the events lock), and a program may rely on its callbacks never
// overlapping.
TEST_F(EventHandling, CallbacksNeverOverlapAcrossThreads) {
  libusb_context *ctx = nullptr;
  ASSERT_EQ(libusb_init(&ctx), 0);
  libusb_device_handle *h = libusb_open_device_with_vid_pid(ctx, kVendor, kProduct);
  ASSERT_NE(h, nullptr);
  constexpr int kTransfers = 64;
  Overlap seen;
  std::vector<std::unique_ptr<DescriptorRead>> reads;
  for (int i = 0; i < kTransfers; ++i) {
    reads.push_back(std::make_unique<DescriptorRead>(h, overlap_probe, &seen));
    ASSERT_EQ(libusb_submit_transfer(reads.back()->transfer), 0);
  }
  auto handle_until_done = [&] {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (seen.done.load() < kTransfers && std::chrono::steady_clock::now() < deadline) {
      timeval tv{0, 10000};
      libusb_handle_events_timeout(ctx, &tv);
    }
  };
  std::thread other(handle_until_done);
  handle_until_done();
  other.join();
  EXPECT_EQ(seen.done.load(), kTransfers);
  EXPECT_EQ(seen.most_inside.load(), 1) << "callbacks ran side by side";
  reads.clear();
  libusb_close(h);
  libusb_exit(ctx);
}

struct CloseInCallback {
  libusb_device_handle *h;
  int done = 0;
};

void LIBUSB_CALL close_own_handle(libusb_transfer *t) {
  auto &state = *static_cast<CloseInCallback *>(t->user_data);
  libusb_close(state.h);
  state.done = 1;
}

// Catches a libusb_close made inside a callback of one of the handle's own transfers that waits
// for that callback to return (it never does), and an event loop that touches the handle after
// the callback freed it (AddressSanitizer).
TEST_F(EventHandling, CallbackMayCloseItsOwnHandle) {
  libusb_context *ctx = nullptr;
  ASSERT_EQ(libusb_init(&ctx), 0);
  {
    CloseInCallback state{libusb_open_device_with_vid_pid(ctx, kVendor, kProduct)};
    ASSERT_NE(state.h, nullptr);
    // A second transfer completes in the same round: closing the handle drops it uncalled.
    DescriptorRead first(state.h, close_own_handle, &state);
    DescriptorRead second(state.h, close_own_handle, &state);
    ASSERT_EQ(libusb_submit_transfer(first.transfer), 0);
    ASSERT_EQ(libusb_submit_transfer(second.transfer), 0);
    finishes_within("the event loop with a close inside a callback", kDeadline, [&] {
      const auto deadline = std::chrono::steady_clock::now() + kDeadline;
      while (!state.done && std::chrono::steady_clock::now() < deadline)
        libusb_handle_events_completed(ctx, &state.done);
    });
    EXPECT_EQ(state.done, 1);
    EXPECT_EQ(tarqen_vcam::counters().open_handles, 0);
  }
  // After the transfers are freed, so that the exit has nothing to report.
  libusb_exit(ctx);
}

}  // namespace
