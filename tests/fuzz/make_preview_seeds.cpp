// Writes the seed inputs of the frame-path fuzz target (preview_frame_fuzz.cpp's layout: width and
// height as two little-endian 16-bit values, then the frame's bytes) into the directory given as the
// only argument: small JPEGs of the camera's bar picture that decode, and the damaged kinds a
// camera sends (cut short, larger than the negotiated frame, damaged entropy data, zero padding).
// Tiny pictures keep each run of the target fast; their headers and tables are what matters.
#include <turbojpeg.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Eight vertical bars, left to right white, yellow, cyan, green, magenta, red, blue, black.
std::vector<unsigned char> bars(int width, int height) {
  static const unsigned char colours[8][3] = {{255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
                                              {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0}};
  std::vector<unsigned char> rgb(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const unsigned char *c = colours[x * 8 / width];
      unsigned char *p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
      p[0] = c[0];
      p[1] = c[1];
      p[2] = c[2];
    }
  }
  return rgb;
}

std::vector<unsigned char> encode(int width, int height, int subsampling) {
  tjhandle compressor = tjInitCompress();
  unsigned char *jpeg = nullptr;
  unsigned long size = 0;
  const std::vector<unsigned char> rgb = bars(width, height);
  std::vector<unsigned char> out;
  if (compressor != nullptr &&
      tjCompress2(compressor, rgb.data(), width, 0, height, TJPF_RGB, &jpeg, &size, subsampling, 75, 0) == 0) {
    out.assign(jpeg, jpeg + size);
  }
  tjFree(jpeg);
  if (compressor != nullptr) tjDestroy(compressor);
  return out;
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
  const std::vector<unsigned char> small420 = encode(16, 16, TJSAMP_420);
  const std::vector<unsigned char> wide444 = encode(24, 8, TJSAMP_444);
  const std::vector<unsigned char> grey = encode(8, 8, TJSAMP_GRAY);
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
