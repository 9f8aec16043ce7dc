// Writes the seed inputs of the frame-path fuzz target (preview_frame_fuzz.cpp's layout: width and
// height as two little-endian 16-bit values, then the frame's bytes) into the directory given as the
// only argument: small JPEGs of the camera's bar picture that decode, and the damaged kinds a
// camera sends (cut short, larger than the negotiated frame, damaged entropy data, zero padding).
// Tiny pictures keep each run of the target fast; their headers and tables are what matters.
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "colour_bars.h"

namespace {

// The camera's picture; an encoder failure leaves the seed empty, which main reports.
std::vector<unsigned char> encode(int width, int height, tarqen_bars::Subsampling subsampling) {
  try {
    return tarqen_bars::encode_jpeg(tarqen_bars::bars_rgb(width, height), width, height, subsampling, 75);
  } catch (const std::exception &) {
    return {};
  }
}

bool write_seed(const std::string &dir, const char *name, unsigned width, unsigned height,
                const std::vector<unsigned char> &bytes) {
  const std::string path = dir + "/" + name;
  FILE *f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  const unsigned char header[4] = {static_cast<unsigned char>(width), static_cast<unsigned char>(width >> 8),
                                   static_cast<unsigned char>(height), static_cast<unsigned char>(height >> 8)};
  const bool ok = std::fwrite(header, 1, 4, f) == 4 && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const std::vector<unsigned char> small420 = encode(16, 16, tarqen_bars::Subsampling::k420);
  const std::vector<unsigned char> wide444 = encode(24, 8, tarqen_bars::Subsampling::k444);
  const std::vector<unsigned char> grey = encode(8, 8, tarqen_bars::Subsampling::kGrey);
  if (small420.empty() || wide444.empty() || grey.empty()) {
    std::fprintf(stderr, "%s: cannot encode the seed pictures\n", argv[0]);
    return 1;
  }

  std::vector<unsigned char> padded = small420;
  padded.resize(padded.size() + 64, 0);
  const std::vector<unsigned char> cut(small420.begin(), small420.begin() + small420.size() / 2);
  std::vector<unsigned char> damaged = wide444;
  for (size_t i = damaged.size() / 2; i < damaged.size() - 2; i += 7) damaged[i] ^= 0x5A;

  bool ok = write_seed(dir, "good_16x16_420", 16, 16, small420);
  ok = write_seed(dir, "good_24x8_444", 24, 8, wide444) && ok;
  ok = write_seed(dir, "good_8x8_grey", 8, 8, grey) && ok;
  ok = write_seed(dir, "good_zero_padded", 16, 16, padded) && ok;
  ok = write_seed(dir, "truncated", 16, 16, cut) && ok;
  ok = write_seed(dir, "larger_than_frame", 8, 8, small420) && ok;
  ok = write_seed(dir, "corrupt_entropy", 24, 8, damaged) && ok;
  if (!ok) {
    std::fprintf(stderr, "%s: cannot write the seeds into %s\n", argv[0], dir.c_str());
    return 1;
  }
  return 0;
}
