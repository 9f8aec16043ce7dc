// The ways the frame path can swap red and blue in a row of 3-byte pixels, for the tests and the
// benchmark, which check and measure each one this machine can run. swap_red_blue
// (preview_frame.h) uses the first.
#pragma once

#include <cstddef>
#include <vector>

namespace tarqen_demo {

struct RedBlueSwap {
  const char *name;
  // Swaps the first and third byte of each of `pixels` pixels starting at `row`, in place.
  void (*row)(unsigned char *row, std::size_t pixels);
};

// Fastest first: a byte shuffle where the processor has one (SSSE3, checked at run time on x86;
// NEON, known at compile time on ARM), then four pixels as three 32-bit words.
const std::vector<RedBlueSwap> &red_blue_swaps();

}  // namespace tarqen_demo
