// The MJPEG frame check and Huffman-table completion, on JPEGs made in the test: which frames
// count as whole pictures, and that a frame sent without its tables decodes, once completed, to
// exactly the picture it was made from.
#include "mjpeg.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "pictures.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using tarqen_mjpeg::complete_jpeg;
using tarqen_mjpeg::inspect_jpeg;
using tarqen_mjpeg::JpegLayout;

constexpr int kWidth = 320, kHeight = 240;

// TurboJPEG reads its encoder's less common settings from the environment.
class ScopedEnv {
 public:
  ScopedEnv(const char *name, const char *value) : name_(name) { setenv(name, value, 1); }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char *name_;
};

Bytes bars_jpeg(int width = kWidth, int height = kHeight) {
  return tarqen_test::encode_jpeg(tarqen_test::bars_rgb(width, height), width, height);
}

// Every table segment before the first scan left out, as many UVC cameras send their frames.
Bytes without_tables(const Bytes &jpeg) {
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  std::size_t pos = 2;
  while (pos + 4 <= jpeg.size() && jpeg[pos + 1] != 0xDA) {
    const std::size_t length = std::size_t{jpeg[pos + 2]} << 8 | jpeg[pos + 3];
    if (jpeg[pos + 1] != 0xC4) out.insert(out.end(), jpeg.begin() + pos, jpeg.begin() + pos + 2 + length);
    pos += 2 + length;
  }
  out.insert(out.end(), jpeg.begin() + pos, jpeg.end());
  return out;
}

std::size_t count_tables(const Bytes &jpeg) {
  std::size_t count = 0;
  for (std::size_t i = 0; i + 1 < jpeg.size(); ++i) count += jpeg[i] == 0xFF && jpeg[i + 1] == 0xC4;
  return count;
}

struct LayoutCase {
  const char *name;
  Bytes (*make)();
  bool whole;
  bool needs_tables;
  // Bytes cut from the end to reach the end-of-image marker.
  std::size_t padding;
};

std::ostream &operator<<(std::ostream &os, const LayoutCase &c) { return os << c.name; }

const LayoutCase kLayouts[] = {
    {"as_encoded", [] { return bars_jpeg(); }, true, false, 0},
    {"without_tables", [] { return without_tables(bars_jpeg()); }, true, true, 0},
    {"padded_after_the_end",
     [] {
       Bytes b = bars_jpeg();
       b.insert(b.end(), 100, 0);
       return b;
     },
     true, false, 100},
    // Restart markers (FF D0-D7) inside the scan do not end it.
    {"with_restart_markers",
     [] {
       ScopedEnv restart("TJ_RESTART", "1");
       return without_tables(bars_jpeg());
     },
     true, true, 0},
    {"optimized_tables",
     [] {
       ScopedEnv optimize("TJ_OPTIMIZE", "1");
       return bars_jpeg();
     },
     true, false, 0},
    // Arithmetic coding has no Huffman tables to complete.
    {"arithmetic_coded",
     [] {
       ScopedEnv arithmetic("TJ_ARITHMETIC", "1");
       return bars_jpeg();
     },
     true, false, 0},
    {"cut_in_the_scan",
     [] {
       Bytes b = bars_jpeg();
       b.resize(b.size() * 2 / 3);
       return b;
     },
     false, false, 0},
    {"cut_in_the_headers",
     [] {
       Bytes b = bars_jpeg();
       b.resize(120);
       return b;
     },
     false, false, 0},
    {"no_end_marker",
     [] {
       Bytes b = bars_jpeg();
       b.resize(b.size() - 2);
       return b;
     },
     false, false, 0},
    {"no_start_marker",
     [] {
       Bytes b = bars_jpeg();
       b.erase(b.begin(), b.begin() + 2);
       return b;
     },
     false, false, 0},
    {"segment_longer_than_the_frame",
     [] {
       Bytes b = bars_jpeg();
       b[4] = 0xFF;  // the length of the segment after start-of-image
       b[5] = 0xF0;
       return b;
     },
     false, false, 0},
    {"no_scan",
     [] {
       return Bytes{0xFF, 0xD8, 0xFF, 0xD9};
     },
     false, false, 0},
    {"empty", [] { return Bytes{}; }, false, false, 0},
    {"random_bytes",
     [] {
       std::mt19937 rng(7);
       Bytes b(20000);
       for (auto &byte : b) byte = static_cast<std::uint8_t>(rng());
       b[0] = 0xFF;
       b[1] = 0xD8;
       return b;
     },
     false, false, 0},
};

class Layout : public ::testing::TestWithParam<LayoutCase> {};

// Catches a broken frame taken for a picture (it would be written as a file no viewer opens), a
// whole one passed over (the snapshot would wait out its timeout), padding kept, and tables
// inserted where the frame has its own or needs none.
TEST_P(Layout, WholeFramesOnly) {
  const LayoutCase &c = GetParam();
  const Bytes jpeg = c.make();
  const std::optional<JpegLayout> layout = inspect_jpeg(jpeg.data(), jpeg.size());
  ASSERT_EQ(layout.has_value(), c.whole);
  if (!c.whole) return;
  EXPECT_EQ(layout->width, kWidth);
  EXPECT_EQ(layout->height, kHeight);
  EXPECT_EQ(layout->length, jpeg.size() - c.padding);
  EXPECT_EQ(layout->needs_standard_tables, c.needs_tables);
}

INSTANTIATE_TEST_SUITE_P(Frames, Layout, ::testing::ValuesIn(kLayouts),
                         [](const auto &info) { return std::string(info.param.name); });

struct Size {
  int width;
  int height;
};

class Completion : public ::testing::TestWithParam<Size> {};

// Catches a wrong standard table (a code length or symbol out of place garbles the picture or
// stops the decoder), tables put where a decoder does not look for them, and a scan damaged on the
// way. libjpeg-turbo would decode the frame without tables too, with its own copy of the standard
// ones; with a table segment present it uses the segment, so the picture shows the inserted tables.
TEST_P(Completion, DecodesToThePictureItWasMadeFrom) {
  const Size size = GetParam();
  const Bytes original = bars_jpeg(size.width, size.height);
  const Bytes stripped = without_tables(original);
  ASSERT_EQ(count_tables(stripped), 0u);

  const std::optional<JpegLayout> layout = inspect_jpeg(stripped.data(), stripped.size());
  ASSERT_TRUE(layout.has_value());
  const Bytes completed = complete_jpeg(stripped.data(), *layout);
  EXPECT_EQ(count_tables(completed), 1u);

  const tarqen_test::Picture expected = tarqen_test::decode_jpeg(original);
  const tarqen_test::Picture got = tarqen_test::decode_jpeg(completed);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.width, size.width);
  EXPECT_EQ(got.height, size.height);
  EXPECT_TRUE(got.bgr == expected.bgr);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Completion, ::testing::Values(Size{16, 8}, Size{640, 480}, Size{1280, 720}),
                         [](const auto &info) {
                           return std::to_string(info.param.width) + "x" + std::to_string(info.param.height);
                         });

// Catches a frame that has its own tables being changed: it is written as it came.
TEST(Completion, FrameWithTablesUnchanged) {
  Bytes padded = bars_jpeg();
  const Bytes original = padded;
  padded.insert(padded.end(), {0, 0, 0, 0});
  const std::optional<JpegLayout> layout = inspect_jpeg(padded.data(), padded.size());
  ASSERT_TRUE(layout.has_value());
  EXPECT_TRUE(complete_jpeg(padded.data(), *layout) == original);
}

}  // namespace
