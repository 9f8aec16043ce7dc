// How soon the library notices a camera that left the bus, and how soon frames flow again once it
// is back, with reconnecting on, on the virtual camera. Prints one table (docs/performance.md).
//
//   reconnect_bench [--cycles N]
//
// Each cycle unplugs the camera at a random moment of the once-a-second poll (nobody else talks to
// the camera, so the poll is what notices), and brings it back at a random moment of the worker's
// once-a-second look. Times are taken on the steady clock right before unplug() and replug(), which
// log the transcript's "unplug" and "replug" lines inside the call.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tarqen_cam.h"
#include "tarqen_vcam.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Watch {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t events = 0;
  Clock::time_point last_event;
  std::size_t frames = 0;
  std::size_t marked = 0;  // the number of the frame whose arrival is kept
  Clock::time_point marked_frame;
};
Watch &watch = *new Watch;

void on_connection(QuorvaConnectionEvent) {
  std::lock_guard<std::mutex> lock(watch.mutex);
  ++watch.events;
  watch.last_event = Clock::now();
  watch.changed.notify_all();
}

void on_frame(uvc_frame_t *, void *) {
  std::lock_guard<std::mutex> lock(watch.mutex);
  if (++watch.frames == watch.marked) watch.marked_frame = Clock::now();
  watch.changed.notify_all();
}

// Waits until `done` holds, at most a minute; false then.
template <typename Done>
bool wait(Done done) {
  std::unique_lock<std::mutex> lock(watch.mutex);
  return watch.changed.wait_for(lock, std::chrono::minutes(1), [&] { return done(); });
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  std::vector<double> values;
  double median() {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  }
  double worst() const { return *std::max_element(values.begin(), values.end()); }
};

}  // namespace

int main(int argc, char **argv) {
  int cycles = 50;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--cycles") == 0 && i + 1 < argc) {
      cycles = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--cycles N]\n", argv[0]);
      return 2;
    }
  }
  if (cycles < 1) cycles = 1;

  // Progress lines would only slow the worker's report down through the terminal.
  quorva_setProgressCallback([](const char *) {});
  quorva_setConnectionCallback(on_connection);
  quorva_setReconnect(true);
  quorva_startStreamming(on_frame);
  if (!wait([] { return watch.frames > 0; })) {
    std::fprintf(stderr, "reconnect_bench: the camera never streamed\n");
    return 1;
  }

  std::mt19937 random(12345);
  std::uniform_int_distribution<int> phase_ms(0, 999);
  Figures loss, back_event, back_frames;
  for (int c = 0; c < cycles; ++c) {
    std::this_thread::sleep_for(std::chrono::milliseconds(phase_ms(random)));
    std::size_t events;
    {
      std::lock_guard<std::mutex> lock(watch.mutex);
      events = watch.events;
    }
    const Clock::time_point unplugged = Clock::now();
    tarqen_vcam::unplug();
    if (!wait([&] { return watch.events > events; })) {
      std::fprintf(stderr, "reconnect_bench: cycle %d: the loss was not reported\n", c);
      return 1;
    }
    loss.values.push_back(ms(watch.last_event - unplugged));

    std::this_thread::sleep_for(std::chrono::milliseconds(phase_ms(random)));
    std::size_t frames;
    {
      std::lock_guard<std::mutex> lock(watch.mutex);
      frames = watch.frames;
      watch.marked = frames + 1;
    }
    const Clock::time_point replugged = Clock::now();
    tarqen_vcam::replug();
    if (!wait([&] { return watch.events > events + 1 && watch.frames > frames; })) {
      std::fprintf(stderr, "reconnect_bench: cycle %d: no frames after the return\n", c);
      return 1;
    }
    back_event.values.push_back(ms(watch.last_event - replugged));
    back_frames.values.push_back(ms(watch.marked_frame - replugged));
  }
  quorva_stopStreamming();
  quorva_waitStreammingEnded(60000);

  std::printf("%d cycles, camera left at a random moment of the poll and back at a random moment of the wait\n",
              cycles);
  std::printf("%-44s %10s %10s\n", "", "median ms", "worst ms");
  std::printf("%-44s %10.1f %10.1f\n", "unplug -> loss reported (LOST)", loss.median(), loss.worst());
  std::printf("%-44s %10.1f %10.1f\n", "return -> reported back (BACK)", back_event.median(), back_event.worst());
  std::printf("%-44s %10.1f %10.1f\n", "return -> first frame again", back_frames.median(), back_frames.worst());
  return 0;
}
