// tarqencamsrc in the test's own process, on the virtual camera, through gst-check's harness: the
// plugin's code registered statically, the library and libuvc as a pipeline would run them.
#include <gst/check/gstharness.h>
#include <gst/gst.h>
#include <gst/video/colorbalance.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "case_name.h"
#include "deadline.h"
#include "nothing_left_behind.h"
#include "pictures.h"
#include "registration.h"
#include "tarqen_cam.h"
#include "tarqen_vcam.h"

namespace {

using namespace std::chrono_literals;
using tarqen_test::kDeadline;
using tarqen_vcam::ScopedKnob;

constexpr std::uint8_t kProcessingUnit = 3;
constexpr std::uint8_t kBrightness = 0x02;

void register_plugin_once() {
  static const bool registered = [] {
    // No plugin directory, no forked scanner, a registry of the test's own: only the plugin's code
    // registered below.
    setenv("GST_PLUGIN_SYSTEM_PATH_1_0", "", 1);
    setenv("GST_PLUGIN_PATH_1_0", "", 1);
    setenv("GST_REGISTRY_FORK", "no", 1);
    setenv("GST_REGISTRY_1_0", GST_TEST_REGISTRY, 1);
    gst_init(nullptr, nullptr);
    return gst_plugin_register_static(GST_VERSION_MAJOR, GST_VERSION_MINOR, TARQEN_CAM_PLUGIN_NAME,
                                      TARQEN_CAM_PLUGIN_DESCRIPTION, tarqen_cam_register, TARQEN_CAM_VERSION_STRING,
                                      TARQEN_CAM_PLUGIN_LICENSE, TARQEN_CAM_PLUGIN_PACKAGE, TARQEN_CAM_PLUGIN_PACKAGE,
                                      TARQEN_CAM_PLUGIN_ORIGIN) == TRUE;
  }();
  ASSERT_TRUE(registered);
}

std::vector<std::uint8_t> bytes_of(GstBuffer *buffer) {
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return {};
  std::vector<std::uint8_t> bytes(map.data, map.data + map.size);
  gst_buffer_unmap(buffer, &map);
  return bytes;
}

// A JPEG segment marker before the first scan.
bool has_marker_before_scan(const std::vector<std::uint8_t> &jpeg, std::uint8_t marker) {
  for (std::size_t i = 2; i + 3 < jpeg.size() && jpeg[i] == 0xff;) {
    if (jpeg[i + 1] == 0xda) return false;
    if (jpeg[i + 1] == marker) return true;
    i += 2 + (static_cast<std::size_t>(jpeg[i + 2]) << 8 | jpeg[i + 3]);
  }
  return false;
}

bool transcript_has(const std::string &prefix) {
  for (const std::string &line : tarqen_vcam::transcript()) {
    if (line.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

// The element in a harness, with a bus of its own that the test reads.
class SourceTest : public tarqen_test::NothingLeftBehindTest {
 protected:
  void SetUp() override {
    NothingLeftBehindTest::SetUp();
    register_plugin_once();
    tarqen_vcam::clear_transcript();
  }

  void TearDown() override {
    for (GstHarness *harness : harnesses_) gst_harness_teardown(harness);
    harnesses_.clear();
    drop_buffers();
    for (GstElement *element : elements_) {
      gst_element_set_state(element, GST_STATE_NULL);
      gst_object_unref(element);
    }
    elements_.clear();
    // Messages still queued hold their element, which holds the bus: dropped first.
    if (bus_ != nullptr) {
      gst_bus_set_flushing(bus_, TRUE);
      gst_object_unref(bus_);
    }
    NothingLeftBehindTest::TearDown();
  }

  // A tarqencamsrc on the test's bus; the test holds a reference until its end (a harness takes one
  // of its own).
  GstElement *element() {
    GstElement *source = gst_element_factory_make("tarqencamsrc", nullptr);
    EXPECT_NE(source, nullptr);
    elements_.push_back(GST_ELEMENT(gst_object_ref_sink(source)));
    if (bus_ == nullptr) bus_ = gst_bus_new();
    gst_element_set_bus(source, bus_);
    return source;
  }

  // The element in a harness whose sink takes `caps` (any JPEG when empty), on the system clock so
  // that timestamps are real.
  // The buffers come to the test through a queue of its own, filled on the streaming thread,
  // rather than the harness's: GLib's locks are futexes ThreadSanitizer does not see, this one's
  // are not, so the hand-over of every buffer from libuvc's thread to the test is checked.
  GstHarness *harness(GstElement *source, const std::string &caps = "image/jpeg") {
    GstHarness *h = gst_harness_new_with_element(source, nullptr, "src");
    gst_harness_use_systemclock(h);
    gst_harness_set_sink_caps_str(h, caps.c_str());
    gst_pad_add_probe(h->sinkpad, GST_PAD_PROBE_TYPE_BUFFER, take_buffer, this, nullptr);
    harnesses_.push_back(h);
    return h;
  }

  static GstPadProbeReturn take_buffer(GstPad *, GstPadProbeInfo *info, gpointer test) {
    auto *self = static_cast<SourceTest *>(test);
    {
      std::lock_guard<std::mutex> lock(self->buffers_mutex_);
      self->buffers_.push_back(gst_buffer_ref(GST_PAD_PROBE_INFO_BUFFER(info)));
      self->arrivals_.push_back(std::chrono::steady_clock::now());
    }
    self->buffer_arrived_.notify_all();
    return GST_PAD_PROBE_DROP;
  }

  // The next buffer the element pushed (the caller owns it), and when it came out of the element;
  // nullptr at the deadline.
  GstBuffer *next_buffer(std::chrono::milliseconds timeout = kDeadline,
                         std::chrono::steady_clock::time_point *arrival = nullptr) {
    std::unique_lock<std::mutex> lock(buffers_mutex_);
    if (!buffer_arrived_.wait_for(lock, timeout, [this] { return !buffers_.empty(); })) return nullptr;
    GstBuffer *buffer = buffers_.front();
    buffers_.pop_front();
    if (arrival != nullptr) *arrival = arrivals_.front();
    arrivals_.pop_front();
    return buffer;
  }

  void drop_buffers() {
    std::lock_guard<std::mutex> lock(buffers_mutex_);
    for (GstBuffer *buffer : buffers_) gst_buffer_unref(buffer);
    buffers_.clear();
    arrivals_.clear();
  }

  GstHarness *playing(const std::string &caps = "image/jpeg") {
    GstHarness *h = harness(element(), caps);
    gst_harness_play(h);
    return h;
  }

  // The next message on the bus that `wanted` accepts, skipping others; nullptr at the deadline.
  GstMessage *wait_message(const std::function<bool(GstMessage *)> &wanted,
                           std::chrono::milliseconds timeout = kDeadline) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      GstMessage *message = gst_bus_timed_pop(bus_, 50 * GST_MSECOND);
      if (message == nullptr) continue;
      seen_.push_back(GST_MESSAGE_TYPE_NAME(message));
      if (wanted(message)) return message;
      gst_message_unref(message);
    }
    return nullptr;
  }

  // The error the element posts, as text: "domain code: message | debug".
  struct Error {
    GQuark domain = 0;
    int code = 0;
    std::string message;
    std::string debug;
  };
  Error wait_error() {
    Error error;
    GstMessage *message = wait_message([](GstMessage *m) { return GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR; });
    if (message == nullptr) return error;
    GError *gerror = nullptr;
    gchar *debug = nullptr;
    gst_message_parse_error(message, &gerror, &debug);
    error = {gerror->domain, gerror->code, gerror->message, debug != nullptr ? debug : ""};
    g_error_free(gerror);
    g_free(debug);
    gst_message_unref(message);
    return error;
  }

  // Waits for the element message `name` with the string field `field` equal to `value`.
  bool wait_element_message(const char *name, const char *field, const char *value) {
    GstMessage *message = wait_message([&](GstMessage *m) {
      if (GST_MESSAGE_TYPE(m) != GST_MESSAGE_ELEMENT) return false;
      const GstStructure *s = gst_message_get_structure(m);
      return gst_structure_has_name(s, name) && g_strcmp0(gst_structure_get_string(s, field), value) == 0;
    });
    if (message == nullptr) return false;
    gst_message_unref(message);
    return true;
  }

  GstBus *bus_ = nullptr;
  std::vector<GstHarness *> harnesses_;
  std::vector<GstElement *> elements_;
  std::vector<std::string> seen_;
  std::mutex buffers_mutex_;  // guards buffers_
  std::condition_variable buffer_arrived_;
  std::deque<GstBuffer *> buffers_;
  std::deque<std::chrono::steady_clock::time_point> arrivals_;  // one a buffer in buffers_
};

// ---- Caps ----

struct Negotiation {
  const char *name;
  const char *caps;  // what downstream takes
  int width;
  int height;
  int fps;
};

void PrintTo(const Negotiation &c, std::ostream *os) { *os << c.name; }

class NegotiationTest : public SourceTest, public ::testing::WithParamInterface<Negotiation> {};

// Each size and rate the camera offers is what the camera is asked for and what every buffer is: a
// whole JPEG of the bars, timed at the rate (downstream choosing, or the default 1024x768 at 30).
TEST_P(NegotiationTest, StreamsWholePicturesAtTheNegotiatedSizeAndRate) {
  const Negotiation &c = GetParam();
  GstHarness *h = playing(c.caps);
  GstBuffer *first = next_buffer();
  ASSERT_NE(first, nullptr);
  GstCaps *caps = gst_pad_get_current_caps(h->sinkpad);
  ASSERT_NE(caps, nullptr);
  const GstStructure *s = gst_caps_get_structure(caps, 0);
  int width = 0, height = 0, numerator = 0, denominator = 0;
  EXPECT_TRUE(gst_structure_get_int(s, "width", &width) && gst_structure_get_int(s, "height", &height));
  EXPECT_TRUE(gst_structure_get_fraction(s, "framerate", &numerator, &denominator));
  gst_caps_unref(caps);
  EXPECT_EQ(width, c.width);
  EXPECT_EQ(height, c.height);
  EXPECT_EQ(numerator, c.fps);
  EXPECT_EQ(denominator, 1);
  const std::string start =
      "stream start MJPEG " + std::to_string(c.width) + "x" + std::to_string(c.height) + " " + std::to_string(c.fps);
  EXPECT_TRUE(transcript_has(start)) << start;

  const GstClockTime interval = GST_SECOND / static_cast<GstClockTime>(c.fps);
  // A second of pictures, each with the moment it came out of the element.
  std::vector<GstBuffer *> buffers{first};
  std::vector<std::chrono::steady_clock::time_point> arrivals{{}};
  while (buffers.size() < static_cast<std::size_t>(c.fps) + 1) {
    arrivals.emplace_back();
    GstBuffer *buffer = next_buffer(kDeadline, &arrivals.back());
    ASSERT_NE(buffer, nullptr);
    buffers.push_back(buffer);
  }
  for (GstBuffer *buffer : buffers) {
    const std::vector<std::uint8_t> jpeg = bytes_of(buffer);
    ASSERT_GE(jpeg.size(), 4u);
    EXPECT_EQ(jpeg[0], 0xff);
    EXPECT_EQ(jpeg[1], 0xd8);
    EXPECT_EQ(jpeg[jpeg.size() - 2], 0xff);
    EXPECT_EQ(jpeg[jpeg.size() - 1], 0xd9);
    EXPECT_TRUE(has_marker_before_scan(jpeg, 0xc4)) << "no Huffman tables";
    const tarqen_test::Picture picture = tarqen_test::decode_jpeg(jpeg);
    ASSERT_FALSE(picture.empty()) << "not a whole JPEG";
    EXPECT_EQ(picture.width, c.width);
    EXPECT_EQ(picture.height, c.height);
    EXPECT_EQ(tarqen_test::check_bars_bgr(picture.bgr.data(), picture.width, picture.height, picture.step(), 40), "");
    EXPECT_EQ(GST_BUFFER_DURATION(buffer), interval);
  }
  // Capture times: strictly increasing, and as far apart as the pictures came out of the element.
  // Held against the clock, not against the rate: the virtual camera runs in this process, and on
  // a held-back machine it sends more slowly than it was asked to.
  for (std::size_t i = 1; i < buffers.size(); ++i) {
    EXPECT_GT(GST_BUFFER_PTS(buffers[i]), GST_BUFFER_PTS(buffers[i - 1]));
    EXPECT_GT(GST_BUFFER_OFFSET(buffers[i]), GST_BUFFER_OFFSET(buffers[i - 1]));
  }
  const double stamped = static_cast<double>(GST_BUFFER_PTS(buffers.back()) - GST_BUFFER_PTS(buffers[1]));
  const double came =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(arrivals.back() - arrivals[1]).count());
  EXPECT_NEAR(stamped, came, 0.15 * came)
      << "capture times " << stamped / 1e6 << " ms apart, pictures " << came / 1e6 << " ms apart";
  for (GstBuffer *buffer : buffers) gst_buffer_unref(buffer);

  // A live source, late by one picture at most.
  GstQuery *latency = gst_query_new_latency();
  ASSERT_TRUE(gst_pad_peer_query(h->sinkpad, latency));
  gboolean live = FALSE;
  GstClockTime min = 0, max = 0;
  gst_query_parse_latency(latency, &live, &min, &max);
  gst_query_unref(latency);
  EXPECT_TRUE(live);
  EXPECT_EQ(min, interval);
  EXPECT_EQ(max, interval);
}

INSTANTIATE_TEST_SUITE_P(
    Offered, NegotiationTest,
    ::testing::Values(Negotiation{"Default", "image/jpeg", 1024, 768, 30},
                      Negotiation{"Vga30", "image/jpeg,width=640,height=480,framerate=30/1", 640, 480, 30},
                      Negotiation{"Svga15", "image/jpeg,width=800,height=600,framerate=15/1", 800, 600, 15},
                      Negotiation{"Xga15", "image/jpeg,framerate=15/1", 1024, 768, 15},
                      Negotiation{"Hd", "image/jpeg,width=1280,height=720", 1280, 720, 30},
                      Negotiation{"NearestToDefault", "image/jpeg,width=[700,900],height=[500,700]", 800, 600, 30}),
    tarqen_test::CaseName());

// A size the camera does not offer fails with the sizes it does offer, and no stream is asked for.
TEST_F(SourceTest, ASizeNotOfferedIsRefusedWithWhatIs) {
  playing("image/jpeg,width=333,height=222");
  const Error error = wait_error();
  EXPECT_EQ(error.domain, GST_STREAM_ERROR);
  EXPECT_EQ(error.code, GST_STREAM_ERROR_FORMAT);
  EXPECT_EQ(error.message,
            "The camera does not offer what the pipeline asks for; it offers 640x480 at 30 or 15 fps, 800x600 at 30 "
            "or 15 fps, 1024x768 at 30 or 15 fps, 1280x720 at 30 or 15 fps.");
  EXPECT_NE(error.debug.find("width=(int)333"), std::string::npos) << error.debug;
  EXPECT_FALSE(transcript_has("stream start"));
}

// A camera that leaves its Huffman tables out still gives pictures that carry them.
TEST_F(SourceTest, PicturesWithoutHuffmanTablesGetTheStandardOnes) {
  ScopedKnob frames("TARQEN_VCAM_FRAMES", "no-huffman");
  playing("image/jpeg,width=640,height=480");
  GstBuffer *buffer = next_buffer();
  ASSERT_NE(buffer, nullptr);
  const std::vector<std::uint8_t> jpeg = bytes_of(buffer);
  gst_buffer_unref(buffer);
  EXPECT_TRUE(has_marker_before_scan(jpeg, 0xc4));
  const tarqen_test::Picture picture = tarqen_test::decode_jpeg(jpeg);
  ASSERT_FALSE(picture.empty());
  EXPECT_EQ(tarqen_test::check_bars_bgr(picture.bgr.data(), picture.width, picture.height, picture.step(), 40), "");
}

// Frames that are no whole picture (cut short here) are left out of the stream and counted, and
// the stream goes on with the whole ones after them.
TEST_F(SourceTest, BrokenFramesAreLeftOutAndCounted) {
  GstHarness *h = playing("image/jpeg,width=640,height=480");
  GstBuffer *buffer = next_buffer();
  ASSERT_NE(buffer, nullptr);
  gst_buffer_unref(buffer);
  guint64 broken = 0;
  {
    ScopedKnob truncated("TARQEN_VCAM_FRAMES", "truncated");
    drop_buffers();
    ASSERT_TRUE(tarqen_test::wait_until([&] {
      g_object_get(h->element, "frames-broken", &broken, nullptr);
      return broken >= 3;
    }));
    while (GstBuffer *left = next_buffer(std::chrono::milliseconds(0))) {
      // Only pictures that were whole when they came, before the knob took effect.
      EXPECT_FALSE(tarqen_test::decode_jpeg(bytes_of(left)).empty());
      gst_buffer_unref(left);
    }
  }
  buffer = next_buffer();
  ASSERT_NE(buffer, nullptr);
  EXPECT_FALSE(tarqen_test::decode_jpeg(bytes_of(buffer)).empty());
  gst_buffer_unref(buffer);
}

// ---- Controls, focus, status ----

// A control set while playing reaches the camera at once and reads back as the camera has it; one
// set before the camera was open reaches it once it is; one outside the camera's range is not sent.
TEST_F(SourceTest, ControlsReachTheCameraAndReadBack) {
  GstElement *source = element();
  g_object_set(source, "contrast", 70, nullptr);
  GstHarness *h = harness(source, "image/jpeg,width=640,height=480");
  gst_harness_play(h);
  GstBuffer *buffer = next_buffer();
  ASSERT_NE(buffer, nullptr);
  gst_buffer_unref(buffer);
  EXPECT_EQ(tarqen_vcam::control_value(kProcessingUnit, 0x03), 70);

  tarqen_vcam::clear_transcript();
  g_object_set(source, "brightness", 10, nullptr);
  EXPECT_TRUE(transcript_has("ctrl 21 01 0200 0300 2 0a00 2"));
  EXPECT_EQ(tarqen_vcam::control_value(kProcessingUnit, kBrightness), 10);
  tarqen_vcam::set_control_value(kProcessingUnit, kBrightness, -20);
  int brightness = 0;
  g_object_get(source, "brightness", &brightness, nullptr);
  EXPECT_EQ(brightness, -20);

  // The same control through the colour balance, whose range is the camera's.
  auto *balance = GST_COLOR_BALANCE(source);
  GstColorBalanceChannel *channel = nullptr;
  for (const GList *item = gst_color_balance_list_channels(balance); item != nullptr; item = item->next) {
    if (g_strcmp0(GST_COLOR_BALANCE_CHANNEL(item->data)->label, "BRIGHTNESS") == 0) {
      channel = GST_COLOR_BALANCE_CHANNEL(item->data);
    }
  }
  ASSERT_NE(channel, nullptr);
  EXPECT_EQ(channel->min_value, -64);
  EXPECT_EQ(channel->max_value, 64);
  gst_color_balance_set_value(balance, channel, 33);
  EXPECT_EQ(tarqen_vcam::control_value(kProcessingUnit, kBrightness), 33);
  EXPECT_EQ(gst_color_balance_get_value(balance, channel), 33);

  tarqen_vcam::clear_transcript();
  g_object_set(source, "brightness", 100, nullptr);
  EXPECT_FALSE(transcript_has("ctrl 21 01 0200 0300"));
  EXPECT_EQ(tarqen_vcam::control_value(kProcessingUnit, kBrightness), 33);
  GstMessage *warning = wait_message([](GstMessage *m) { return GST_MESSAGE_TYPE(m) == GST_MESSAGE_WARNING; });
  ASSERT_NE(warning, nullptr);
  GError *error = nullptr;
  gst_message_parse_warning(warning, &error, nullptr);
  EXPECT_STREQ(error->message, "brightness=100 is outside the camera's range, -64 to 64: not sent.");
  g_error_free(error);
  gst_message_unref(warning);

  gchar *firmware = nullptr;
  g_object_get(source, "firmware-version", &firmware, nullptr);
  EXPECT_STREQ(firmware, "0102030400000000");
  g_free(firmware);
}

// trigger-focus starts a one-shot focus, whose end comes as a status message after the first
// report's, which come in the camera's order under tarqen_cam_ctl's names.
TEST_F(SourceTest, TriggerFocusAndTheStatusMessagesInOrder) {
  GstHarness *h = playing("image/jpeg,width=640,height=480");
  GstBuffer *buffer = next_buffer();
  ASSERT_NE(buffer, nullptr);
  gst_buffer_unref(buffer);
  // The first report's events come first, each under tarqen_cam_ctl's name.
  std::vector<std::string> first;
  while (first.size() < 4) {
    GstMessage *m = wait_message([](GstMessage *m) { return GST_MESSAGE_TYPE(m) == GST_MESSAGE_ELEMENT; });
    ASSERT_NE(m, nullptr) << "first report's events: " << ::testing::PrintToString(first);
    const GstStructure *s = gst_message_get_structure(m);
    int value = 0;
    if (gst_structure_has_name(s, "tarqen-cam-status") && gst_structure_get_int(s, "value", &value)) {
      first.push_back(std::string(gst_structure_get_string(s, "name")) + "=" + std::to_string(value));
    }
    gst_message_unref(m);
  }
  EXPECT_EQ(first, (std::vector<std::string>{"exposure=7", "focus-status=0", "focus-mode=1", "white-balance=5000"}));

  tarqen_vcam::clear_transcript();
  gboolean sent = FALSE;
  g_signal_emit_by_name(h->element, "trigger-focus", &sent);
  EXPECT_TRUE(sent);
  EXPECT_TRUE(transcript_has("ctrl 21 01 0800 0100 8 0102"));
  // The camera searches for a report, then says it is focused: focus-status 1, and no other
  // status message meanwhile (nothing else changed).
  GstMessage *m = wait_message([](GstMessage *m) { return GST_MESSAGE_TYPE(m) == GST_MESSAGE_ELEMENT; });
  ASSERT_NE(m, nullptr);
  const GstStructure *s = gst_message_get_structure(m);
  int value = -1;
  EXPECT_TRUE(gst_structure_has_name(s, "tarqen-cam-status"));
  EXPECT_STREQ(gst_structure_get_string(s, "name"), "focus-status");
  EXPECT_TRUE(gst_structure_get_int(s, "value", &value));
  EXPECT_EQ(value, 1);
  gst_message_unref(m);
}

// ---- The camera leaving ----

// Without reconnect, a camera that leaves ends the stream: a loss message, then a not-found error in
// the library's words.
TEST_F(SourceTest, ACameraThatLeavesEndsTheStreamWithoutReconnect) {
  ScopedKnob unplug("TARQEN_VCAM_FAIL", "unplug=0.5");
  playing("image/jpeg,width=640,height=480");
  GstBuffer *buffer = next_buffer();
  ASSERT_NE(buffer, nullptr);
  gst_buffer_unref(buffer);
  EXPECT_TRUE(wait_element_message("tarqen-cam-camera", "camera", "disconnected"));
  const Error error = wait_error();
  EXPECT_EQ(error.domain, GST_RESOURCE_ERROR);
  EXPECT_EQ(error.code, GST_RESOURCE_ERROR_NOT_FOUND);
  EXPECT_EQ(error.message, "Camera disconnected: the camera left the bus.");
}

// With reconnect, the pipeline keeps running: loss and return messages, and pictures again, the
// first of them marked as a discontinuity.
TEST_F(SourceTest, ACameraThatLeavesAndReturnsIsFollowedWithReconnect) {
  ScopedKnob unplug("TARQEN_VCAM_FAIL", "unplug=0.5,return=0.3,cycles=1");
  GstElement *source = element();
  g_object_set(source, "reconnect", TRUE, nullptr);
  GstHarness *h = harness(source, "image/jpeg,width=640,height=480");
  gst_harness_play(h);
  EXPECT_TRUE(wait_element_message("tarqen-cam-camera", "camera", "disconnected"));
  EXPECT_TRUE(wait_element_message("tarqen-cam-camera", "camera", "reconnected"));
  // Pictures from before the loss are still queued for the test: the first after it is marked.
  bool resumed = false;
  for (int i = 0; i < 200 && !resumed; ++i) {
    GstBuffer *buffer = next_buffer();
    ASSERT_NE(buffer, nullptr);
    resumed = i > 0 && GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DISCONT);
    gst_buffer_unref(buffer);
  }
  EXPECT_TRUE(resumed);
  for (const std::string &type : seen_) EXPECT_NE(type, "error");
}

// A camera not there yet, with reconnect on, is waited for and streams when it arrives.
TEST_F(SourceTest, AnAbsentCameraIsWaitedForWithReconnect) {
  auto absent = std::make_unique<ScopedKnob>("TARQEN_VCAM_PRESENT", "0");
  GstElement *source = element();
  g_object_set(source, "reconnect", TRUE, nullptr);
  GstHarness *h = harness(source, "image/jpeg");
  gst_harness_play(h);
  EXPECT_EQ(next_buffer(std::chrono::milliseconds(300)), nullptr);
  absent.reset();
  GstBuffer *buffer = next_buffer();
  ASSERT_NE(buffer, nullptr);
  gst_buffer_unref(buffer);
  EXPECT_TRUE(transcript_has("stream start MJPEG 1024x768 30"));
}

// ---- Errors a user can act on ----

struct Refusal {
  const char *name;
  const char *knob;
  const char *value;
  const char *device;
  GstResourceError code;
  const char *message;
  const char *in_details;
};

void PrintTo(const Refusal &c, std::ostream *os) { *os << c.name; }

class RefusalTest : public SourceTest, public ::testing::WithParamInterface<Refusal> {};

// What keeps the element from the camera is said in words a user can act on, when the pipeline
// starts.
TEST_P(RefusalTest, SaysWhy) {
  const Refusal &c = GetParam();
  ScopedKnob knob(c.knob, c.value);
  GstElement *source = element();
  g_object_set(source, "device", c.device, nullptr);
  EXPECT_EQ(gst_element_set_state(source, GST_STATE_READY), GST_STATE_CHANGE_FAILURE);
  const Error error = wait_error();
  EXPECT_EQ(error.domain, GST_RESOURCE_ERROR);
  EXPECT_EQ(error.code, c.code);
  EXPECT_EQ(error.message, c.message);
  EXPECT_NE(error.debug.find(c.in_details), std::string::npos) << error.debug;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusalTest,
    ::testing::Values(Refusal{"NoCamera", "TARQEN_VCAM_PRESENT", "0", "", GST_RESOURCE_ERROR_NOT_FOUND,
                              "No camera found.", "no camera is attached; set reconnect=true"},
                      Refusal{"NoneMatches", "TARQEN_VCAM_PRESENT", "1", "serial:VC0009", GST_RESOURCE_ERROR_NOT_FOUND,
                              "No camera matches device=serial:VC0009.", "attached: port 1-1 serial VC0001"},
                      Refusal{"NoPermission", "TARQEN_VCAM_FAIL", "open", "", GST_RESOURCE_ERROR_OPEN_READ_WRITE,
                              "No permission to open the camera: the udev rule 60-tarqen-cam.rules gives it to the "
                              "user at the desktop and to group plugdev.",
                              "udevadm control --reload-rules"},
                      Refusal{"NoChoice", "TARQEN_VCAM_PRESENT", "1", "socket:3", GST_RESOURCE_ERROR_SETTINGS,
                              "device=socket:3 does not name a camera: serial:S, port:B-P.P or id:VVVV:PPPP, "
                              "comma-separated.",
                              ""}),
    tarqen_test::CaseName());

// A camera that refuses the stream says so once the pipeline plays.
TEST_F(SourceTest, AStreamTheCameraRefusesIsAnError) {
  ScopedKnob commit("TARQEN_VCAM_FAIL", "commit");
  playing("image/jpeg,width=640,height=480");
  const Error error = wait_error();
  EXPECT_EQ(error.domain, GST_RESOURCE_ERROR);
  EXPECT_EQ(error.code, GST_RESOURCE_ERROR_OPEN_READ);
  EXPECT_EQ(error.message, "The camera refused the stream.");
}

// The library drives one camera per process: a second element is refused while the first has it,
// and takes it once the first gave it back.
TEST_F(SourceTest, ASecondElementIsRefused) {
  GstHarness *h = playing("image/jpeg,width=640,height=480");
  GstBuffer *buffer = next_buffer();
  ASSERT_NE(buffer, nullptr);
  gst_buffer_unref(buffer);
  GstElement *second = element();
  EXPECT_EQ(gst_element_set_state(second, GST_STATE_READY), GST_STATE_CHANGE_FAILURE);
  const Error error = wait_error();
  EXPECT_EQ(error.domain, GST_RESOURCE_ERROR);
  EXPECT_EQ(error.code, GST_RESOURCE_ERROR_BUSY);
  EXPECT_EQ(error.message,
            "Another tarqencamsrc of this process has the camera: the library drives one camera per process.");
  gst_element_set_state(h->element, GST_STATE_NULL);
  EXPECT_EQ(gst_element_set_state(second, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
}

// ---- State changes and giving the camera back ----

// Round after round of NULL, READY, PAUSED, PLAYING and back to NULL streams each time and leaves
// nothing behind (the fixture's teardown, and AddressSanitizer's leak check at exit).
TEST_F(SourceTest, StateChangesInALoop) {
  GstHarness *h = harness(element(), "image/jpeg,width=640,height=480");
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    for (GstState state : {GST_STATE_READY, GST_STATE_PAUSED, GST_STATE_PLAYING}) {
      EXPECT_NE(gst_element_set_state(h->element, state), GST_STATE_CHANGE_FAILURE);
    }
    GstBuffer *buffer = next_buffer();
    ASSERT_NE(buffer, nullptr);
    gst_buffer_unref(buffer);
    EXPECT_EQ(gst_element_set_state(h->element, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    drop_buffers();
    tarqen_test::expect_nothing_held();
  }
}

// State changes on one thread while others set and read controls, read the firmware and trigger
// focus: ThreadSanitizer watches the hand-overs.
TEST_F(SourceTest, StateChangesWhileOtherThreadsUseTheControls) {
  GstHarness *h = harness(element(), "image/jpeg,width=640,height=480");
  std::atomic<bool> done{false};
  std::vector<std::thread> users;
  for (int t = 0; t < 3; ++t) {
    users.emplace_back([&, t] {
      int i = 0;
      while (!done.load()) {
        if (t == 0) g_object_set(h->element, "brightness", i % 20, nullptr);
        if (t == 1) {
          int value = 0;
          gchar *firmware = nullptr;
          g_object_get(h->element, "contrast", &value, "firmware-version", &firmware, nullptr);
          g_free(firmware);
        }
        if (t == 2) {
          gboolean sent = FALSE;
          g_signal_emit_by_name(h->element, "trigger-focus", &sent);
        }
        ++i;
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  for (int round = 0; round < 3; ++round) {
    gst_element_set_state(h->element, GST_STATE_PLAYING);
    GstBuffer *buffer = next_buffer();
    EXPECT_NE(buffer, nullptr);
    if (buffer != nullptr) gst_buffer_unref(buffer);
    gst_element_set_state(h->element, GST_STATE_NULL);
    drop_buffers();
  }
  done.store(true);
  for (std::thread &user : users) user.join();
}

enum class Ending { StopFromPlaying, PauseThenStop, EndOfStream, CameraLost };

struct WayToEnd {
  const char *name;
  Ending ending;
};

void PrintTo(const WayToEnd &c, std::ostream *os) { *os << c.name; }

class GiveBackTest : public SourceTest, public ::testing::WithParamInterface<WayToEnd> {};

// However the pipeline ends, the camera is given back (the fixture checks that nothing is held).
TEST_P(GiveBackTest, TheCameraIsGivenBack) {
  std::unique_ptr<ScopedKnob> unplug;
  if (GetParam().ending == Ending::CameraLost) unplug = std::make_unique<ScopedKnob>("TARQEN_VCAM_FAIL", "unplug=0.3");
  GstElement *source = element();
  if (GetParam().ending == Ending::EndOfStream) g_object_set(source, "num-buffers", 3, nullptr);
  GstHarness *h = harness(source, "image/jpeg,width=640,height=480");
  gst_harness_play(h);
  GstBuffer *buffer = next_buffer();
  ASSERT_NE(buffer, nullptr);
  gst_buffer_unref(buffer);
  switch (GetParam().ending) {
    case Ending::StopFromPlaying: break;
    case Ending::PauseThenStop: gst_element_set_state(source, GST_STATE_PAUSED); break;
    case Ending::EndOfStream: {
      GstEvent *eos = nullptr;
      for (;;) {
        GstEvent *event = gst_harness_pull_event(h);
        ASSERT_NE(event, nullptr);
        if (GST_EVENT_TYPE(event) == GST_EVENT_EOS) {
          eos = event;
          break;
        }
        gst_event_unref(event);
      }
      gst_event_unref(eos);
      break;
    }
    case Ending::CameraLost: EXPECT_EQ(wait_error().code, GST_RESOURCE_ERROR_NOT_FOUND); break;
  }
  gst_element_set_state(source, GST_STATE_NULL);
  tarqen_test::expect_nothing_held();
  EXPECT_TRUE(transcript_has("attach 1") || GetParam().ending == Ending::CameraLost);
}

INSTANTIATE_TEST_SUITE_P(Endings, GiveBackTest,
                         ::testing::Values(WayToEnd{"StopFromPlaying", Ending::StopFromPlaying},
                                           WayToEnd{"PauseThenStop", Ending::PauseThenStop},
                                           WayToEnd{"EndOfStream", Ending::EndOfStream},
                                           WayToEnd{"CameraLost", Ending::CameraLost}),
                         tarqen_test::CaseName());

}  // namespace
