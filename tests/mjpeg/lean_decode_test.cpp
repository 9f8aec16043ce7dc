// The lean decode that a scaled preview window and the Python module's read(scale=...) share, on
// the camera's bars made in the test: the picture at each scale, in each pixel order, the right
// way up, and damaged pictures refused.
#include "lean_decode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "pictures.h"

namespace {

using tarqen_mjpeg::LeanDecoder;
using tarqen_mjpeg::PixelOrder;
using namespace tarqen_test;

constexpr int kWidth = 1024, kHeight = 768;

// Camera 5's picture: its mark in the bottom eighth shows whether the picture is upside down.
constexpr int kMark = 5;

struct Case {
  const char *name;
  int scale;
  PixelOrder order;
  tarqen_bars::Subsampling subsampling;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class LeanDecode : public ::testing::TestWithParam<Case> {};

// Catches a decode at another size than 1/scale, red and blue in the wrong order, colours spoiled
// by the cheaper upsampling, a picture upside down or mirrored, or rows at the wrong stride.
TEST_P(LeanDecode, ShowsTheBarsAtThatScale) {
  const Case &c = GetParam();
  const std::vector<std::uint8_t> jpeg =
      encode_jpeg(bars_rgb(kWidth, kHeight, kMark), kWidth, kHeight, c.subsampling, 90);
  LeanDecoder decoder;
  int width = 0, height = 0;
  ASSERT_TRUE(decoder.size(jpeg.data(), jpeg.size(), width, height));
  ASSERT_EQ(width, kWidth);
  ASSERT_EQ(height, kHeight);
  Picture picture;
  picture.width = kWidth / c.scale;
  picture.height = kHeight / c.scale;
  EXPECT_EQ(tarqen_mjpeg::scaled_length(kWidth, c.scale), picture.width);
  EXPECT_EQ(tarqen_mjpeg::scaled_length(kHeight, c.scale), picture.height);
  // One byte past the picture shows a decode that writes more than it was asked for.
  picture.bgr.assign(picture.step() * picture.height + 1, 0xA5);
  std::string error;
  ASSERT_TRUE(decoder.decode(jpeg.data(), jpeg.size(), width, height, c.scale, c.order, picture.bgr.data(), error))
      << error;
  EXPECT_EQ(picture.bgr.back(), 0xA5);
  picture.bgr.pop_back();
  const auto check = c.order == PixelOrder::Bgr ? check_bars_bgr : check_bars_rgb;
  EXPECT_EQ(check(picture.bgr.data(), picture.width, picture.height, picture.step(), 24), "");
  EXPECT_EQ(camera_mark(picture), kMark);
}

INSTANTIATE_TEST_SUITE_P(Scales, LeanDecode,
                         ::testing::Values(Case{"FullSizeBgr", 1, PixelOrder::Bgr, tarqen_bars::Subsampling::k422},
                                           Case{"HalfSizeBgr", 2, PixelOrder::Bgr, tarqen_bars::Subsampling::k422},
                                           Case{"QuarterSizeBgr", 4, PixelOrder::Bgr, tarqen_bars::Subsampling::k422},
                                           Case{"HalfSizeRgb", 2, PixelOrder::Rgb, tarqen_bars::Subsampling::k422},
                                           Case{"HalfSize420", 2, PixelOrder::Bgr, tarqen_bars::Subsampling::k420},
                                           Case{"HalfSize444", 2, PixelOrder::Bgr, tarqen_bars::Subsampling::k444}),
                         [](const auto &info) { return std::string(info.param.name); });

// Catches a damaged frame decoded and shown with its missing part in grey, and a scale the
// decoder cannot make accepted.
TEST(LeanDecodeRefuses, PicturesCutShortAndOtherScales) {
  const std::vector<std::uint8_t> jpeg = encode_jpeg(bars_rgb(kWidth, kHeight), kWidth, kHeight);
  const std::vector<std::uint8_t> cut(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(jpeg.size() / 2));
  LeanDecoder decoder;
  std::vector<std::uint8_t> out(std::size_t{kWidth} * kHeight * 3);
  std::string error;
  EXPECT_FALSE(decoder.decode(cut.data(), cut.size(), kWidth, kHeight, 2, PixelOrder::Bgr, out.data(), error));
  EXPECT_FALSE(error.empty());
  error.clear();
  EXPECT_FALSE(decoder.decode(jpeg.data(), jpeg.size(), kWidth, kHeight, 3, PixelOrder::Bgr, out.data(), error));
  EXPECT_EQ(error, "the scale must be 1, 2 or 4");
}

// Catches a setting that takes what is not exactly 1, 2 or 4.
TEST(PreviewScale, IsOneTwoOrFour) {
  EXPECT_EQ(tarqen_mjpeg::parse_scale("1"), 1);
  EXPECT_EQ(tarqen_mjpeg::parse_scale("2"), 2);
  EXPECT_EQ(tarqen_mjpeg::parse_scale("4"), 4);
  for (const char *refused : {"", "0", "3", "8", "2x", " 2", "12", "-2"}) {
    EXPECT_EQ(tarqen_mjpeg::parse_scale(refused), std::nullopt) << '"' << refused << '"';
  }
  EXPECT_EQ(tarqen_mjpeg::parse_scale(nullptr), std::nullopt);
}

}  // namespace
