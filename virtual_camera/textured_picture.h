// The camera's second picture: a made-up scene with what a real camera's frames have and the bars
// lack (smooth gradients, sharp edges, fine repeating detail, sensor noise), so that a 1024x768
// frame weighs a few hundred kB as a real one does and a decoder works as hard as on a real one.
// It is made from a seed by integer arithmetic alone: the same seed gives the same pixels on every
// machine, and each size shows the same scene.
#pragma once

#include <cstdint>
#include <vector>

namespace tarqen_bars {

// The seed the virtual camera makes its textured frames from (TARQEN_VCAM_FRAMES=textured).
inline constexpr std::uint32_t kTexturedSeed = 20240601;

// The scene in packed RGB, 3 bytes a pixel, rows packed. `mark` paints the same cells of the bottom
// eighth white as on the bars (kMarkCells), so that several cameras stay apart.
std::vector<std::uint8_t> textured_rgb(int width, int height, std::uint32_t seed = kTexturedSeed, int mark = 0);

// The camera's textured MJPEG frame of that size: the scene, 4:2:2, quality 90.
std::vector<std::uint8_t> textured_jpeg(int width, int height, int mark = 0);

}  // namespace tarqen_bars
