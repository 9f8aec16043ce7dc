// The red-blue swap runs over every decoded frame on libuvc's frame thread, so at 30 frames per
// second its cost comes straight out of the decoder's time. A loop that swaps byte by byte does
// not vectorise (each byte store may alias the loop's own bounds) and costs several times a copy
// of the frame; these forms stay in place and run near the speed of a copy.
#include "red_blue_swap.h"

#include <cstdint>
#include <cstring>
#include <utility>

#include "preview_frame.h"

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#define TARQEN_SWAP_SSSE3 1
#endif
#if defined(__ARM_NEON)
#include <arm_neon.h>
#define TARQEN_SWAP_NEON 1
#endif

namespace tarqen_demo {
namespace {

void swap_bytewise(unsigned char *row, std::size_t pixels) {
  for (std::size_t i = 0; i < pixels; ++i, row += 3) std::swap(row[0], row[2]);
}

#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
// Four pixels, r0 g0 b0 r1 | g1 b1 r2 g2 | b2 r3 g3 b3, as three little-endian words; each output
// word is assembled from masks and shifts of the three, with no byte access. Without a byte
// shuffle (ARMv6, plain SSE2) this is the fastest form: about half the instructions and a third
// of the memory accesses of the bytewise loop.
void swap_words(unsigned char *row, std::size_t pixels) {
  for (; pixels >= 4; pixels -= 4, row += 12) {
    // Word by word: one copy into an array goes through the stack on ARM.
    uint32_t w0, w1, w2;
    std::memcpy(&w0, row, 4);
    std::memcpy(&w1, row + 4, 4);
    std::memcpy(&w2, row + 8, 4);
    // Pixels 0 and 3 stay within words 0 and 2 but for one byte each; pixels 1 and 2 straddle.
    const uint32_t n0 = (w0 & 0xFF00u) | (w0 >> 16 & 0xFFu) | ((w0 & 0xFFu) | (w1 & 0xFF00u)) << 16;
    const uint32_t n1 = (w1 & 0xFF0000FFu) | (w0 >> 16 & 0xFF00u) | (w2 << 16 & 0xFF0000u);
    const uint32_t n2 = (w2 & 0xFF0000u) | (w2 << 16 & 0xFF000000u) | ((w1 & 0xFF0000u) | (w2 & 0xFF000000u)) >> 16;
    // And back word by word: from a local array the copy goes through the stack, where on x86
    // reading one wide value back from two narrow writes stalls.
    std::memcpy(row, &n0, 4);
    std::memcpy(row + 4, &n1, 4);
    std::memcpy(row + 8, &n2, 4);
  }
  swap_bytewise(row, pixels);
}
#else
// The word form assumes little-endian words.
void swap_words(unsigned char *row, std::size_t pixels) { swap_bytewise(row, pixels); }
#endif

#if TARQEN_SWAP_SSSE3
// Sixteen pixels are 48 bytes, three 16-byte vectors. Output byte i comes from input byte
// i + 2, i or i - 2 by its place in its pixel, so a few bytes of each vector come from its
// neighbour: each output vector is its own vector shuffled, ORed with the neighbours' bytes
// shuffled into place (a mask byte with the top bit set yields 0).
struct ShuffleMasks {
  // [k][0] own vector, [k][1] the one before, [k][2] the one after, for output vector k.
  alignas(16) unsigned char mask[3][3][16];
};

constexpr ShuffleMasks make_shuffle_masks() {
  ShuffleMasks m{};
  for (int k = 0; k < 3; ++k) {
    for (int j = 0; j < 16; ++j) {
      const int i = 16 * k + j;
      const int source = i % 3 == 0 ? i + 2 : i % 3 == 2 ? i - 2 : i;
      const int from = source / 16 - k;  // -1, 0 or 1
      for (int v = 0; v < 3; ++v) m.mask[k][v][j] = 0x80;
      m.mask[k][from == 0 ? 0 : from < 0 ? 1 : 2][j] = static_cast<unsigned char>(source % 16);
    }
  }
  return m;
}

constexpr ShuffleMasks kShuffleMasks = make_shuffle_masks();

__attribute__((target("ssse3"))) void swap_ssse3(unsigned char *row, std::size_t pixels) {
  const auto *masks = reinterpret_cast<const __m128i *>(kShuffleMasks.mask);
  const __m128i own0 = _mm_load_si128(masks + 0), next0 = _mm_load_si128(masks + 2);
  const __m128i own1 = _mm_load_si128(masks + 3), prev1 = _mm_load_si128(masks + 4), next1 = _mm_load_si128(masks + 5);
  const __m128i own2 = _mm_load_si128(masks + 6), prev2 = _mm_load_si128(masks + 7);
  for (; pixels >= 16; pixels -= 16, row += 48) {
    auto *v = reinterpret_cast<__m128i *>(row);
    const __m128i v0 = _mm_loadu_si128(v), v1 = _mm_loadu_si128(v + 1), v2 = _mm_loadu_si128(v + 2);
    _mm_storeu_si128(v, _mm_or_si128(_mm_shuffle_epi8(v0, own0), _mm_shuffle_epi8(v1, next0)));
    _mm_storeu_si128(v + 1, _mm_or_si128(_mm_or_si128(_mm_shuffle_epi8(v1, own1), _mm_shuffle_epi8(v0, prev1)),
                                         _mm_shuffle_epi8(v2, next1)));
    _mm_storeu_si128(v + 2, _mm_or_si128(_mm_shuffle_epi8(v2, own2), _mm_shuffle_epi8(v1, prev2)));
  }
  swap_words(row, pixels);
}
#endif

#if TARQEN_SWAP_NEON
// NEON loads sixteen pixels split into their three channels and stores them interleaved again.
void swap_neon(unsigned char *row, std::size_t pixels) {
  for (; pixels >= 16; pixels -= 16, row += 48) {
    uint8x16x3_t channels = vld3q_u8(row);
    const uint8x16_t red = channels.val[0];
    channels.val[0] = channels.val[2];
    channels.val[2] = red;
    vst3q_u8(row, channels);
  }
  swap_words(row, pixels);
}
#endif

std::vector<RedBlueSwap> available_swaps() {
  std::vector<RedBlueSwap> swaps;
#if TARQEN_SWAP_SSSE3
  __builtin_cpu_init();
  if (__builtin_cpu_supports("ssse3")) swaps.push_back({"ssse3", swap_ssse3});
#endif
#if TARQEN_SWAP_NEON
  swaps.push_back({"neon", swap_neon});
#endif
  swaps.push_back({"words", swap_words});
  return swaps;
}

}  // namespace

const std::vector<RedBlueSwap> &red_blue_swaps() {
  static const std::vector<RedBlueSwap> swaps = available_swaps();
  return swaps;
}

void swap_red_blue(uvc_frame_t *frame) {
  // Chosen once; the frame thread and any other caller read it only after its initialisation.
  static const auto swap_row = red_blue_swaps().front().row;
  auto *rows = static_cast<unsigned char *>(frame->data);
  const std::size_t width = frame->width;
  const std::size_t step = frame->step;
  for (uint32_t y = 0, height = frame->height; y < height; ++y) swap_row(rows + y * step, width);
}

}  // namespace tarqen_demo
