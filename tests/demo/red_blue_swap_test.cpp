// The red-blue swap on every path this machine can run, against a plain byte-by-byte swap. The
// fast paths work in blocks of 16 and 4 pixels, so the widths cover every tail length after whole
// blocks, and rows start at every alignment.
#include <gtest/gtest.h>
#include <libuvc/libuvc.h>

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "preview_frame.h"
#include "red_blue_swap.h"

namespace {

using tarqen_demo::RedBlueSwap;

std::vector<std::uint8_t> random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> bytes(size);
  for (auto &b : bytes) b = static_cast<std::uint8_t>(random());
  return bytes;
}

// The swap as written down: first and third byte of each pixel trade places.
void reference_swap(std::uint8_t *row, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i) std::swap(row[3 * i], row[3 * i + 2]);
}

}  // namespace

namespace tarqen_demo {
std::ostream &operator<<(std::ostream &out, const RedBlueSwap &swap) { return out << swap.name; }
}  // namespace tarqen_demo

namespace {

class RedBlueSwapPath : public ::testing::TestWithParam<RedBlueSwap> {};

// Catches a wrong shuffle (a byte taken from the wrong place, a neighbouring vector's byte
// missed), a tail of 1 to 15 pixels left unswapped or swapped twice, a write before the row or
// past its last pixel, and a path that needs aligned rows.
TEST_P(RedBlueSwapPath, MatchesThePlainSwapForEveryWidthAndAlignment) {
  constexpr std::size_t kGuard = 64;
  for (std::size_t width = 0; width <= 100; ++width) {
    for (std::size_t offset = 0; offset < 16; ++offset) {
      std::vector<std::uint8_t> bytes = random_bytes(kGuard + offset + width * 3 + kGuard, width * 31 + offset);
      std::vector<std::uint8_t> expected = bytes;
      reference_swap(expected.data() + kGuard + offset, width);
      GetParam().row(bytes.data() + kGuard + offset, width);
      ASSERT_EQ(bytes, expected) << GetParam().name << ": " << width << " pixels at offset " << offset;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, RedBlueSwapPath, ::testing::ValuesIn(tarqen_demo::red_blue_swaps()),
                         [](const auto &info) { return std::string(info.param.name); });

struct FrameShape {
  const char *name;
  std::uint32_t width, height;
  std::size_t padding;  // bytes after each row's pixels
};

std::ostream &operator<<(std::ostream &out, const FrameShape &shape) { return out << shape.name; }

class RedBlueSwapFrame : public ::testing::TestWithParam<FrameShape> {};

// Catches a frame swap that ignores the row stride (swapping padding, or drifting a few bytes a
// row), stops a row short or runs into the next one, or misses the last row.
TEST_P(RedBlueSwapFrame, SwapsEachRowsPixelsAndLeavesThePaddingAlone) {
  const FrameShape &shape = GetParam();
  const std::size_t step = shape.width * 3 + shape.padding;
  std::vector<std::uint8_t> pixels = random_bytes(step * shape.height, shape.width * 7 + shape.height);
  std::vector<std::uint8_t> expected = pixels;
  for (std::uint32_t y = 0; y < shape.height; ++y) reference_swap(expected.data() + y * step, shape.width);

  uvc_frame_t frame{};
  frame.data = pixels.data();
  frame.data_bytes = pixels.size();
  frame.width = shape.width;
  frame.height = shape.height;
  frame.step = step;
  frame.frame_format = UVC_FRAME_FORMAT_RGB;
  tarqen_demo::swap_red_blue(&frame);
  EXPECT_EQ(pixels, expected);
}

const FrameShape kFrameShapes[] = {
    {"Camera1024x768", 1024, 768, 0}, {"OddWidthPacked", 37, 9, 0},     {"OddWidthPadded", 37, 9, 5},
    {"OnePixelWide", 1, 7, 3},        {"SixteenPlusFifteen", 31, 4, 1}, {"WideRowsAlignedPadding", 640, 3, 64},
    {"OneRow", 1023, 1, 0},
};

INSTANTIATE_TEST_SUITE_P(Shapes, RedBlueSwapFrame, ::testing::ValuesIn(kFrameShapes),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
