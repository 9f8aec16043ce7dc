#include "decode.h"

#include <turbojpeg.h>

namespace tarqen_py {
namespace {

// One decoder per thread: a TurboJPEG handle is not to be shared between threads, and making one
// per frame would cost an allocation of its tables each time.
struct Decoder {
  tjhandle handle = tjInitDecompress();
  ~Decoder() {
    if (handle != nullptr) tjDestroy(handle);
  }
};
tjhandle thread_decoder() {
  thread_local Decoder decoder;
  return decoder.handle;
}

}  // namespace

bool jpeg_size(const std::vector<std::uint8_t> &jpeg, int &width, int &height) {
  int subsampling = 0, colourspace = 0;
  return tjDecompressHeader3(thread_decoder(), jpeg.data(), static_cast<unsigned long>(jpeg.size()), &width, &height,
                             &subsampling, &colourspace) == 0;
}

bool decode_jpeg(const std::vector<std::uint8_t> &jpeg, int width, int height, PixelOrder order, std::uint8_t *out,
                 std::string &error) {
  tjhandle decoder = thread_decoder();
  if (decoder == nullptr) {
    error = "the JPEG decoder could not be set up";
    return false;
  }
  const int pixel_format = order == PixelOrder::Bgr ? TJPF_BGR : TJPF_RGB;
  // TJFLAG_STOPONWARNING: a damaged frame fails at once instead of being finished in grey.
  if (tjDecompress2(decoder, jpeg.data(), static_cast<unsigned long>(jpeg.size()), out, width, 0, height, pixel_format,
                    TJFLAG_STOPONWARNING) != 0) {
    error = tjGetErrorStr2(decoder);
    return false;
  }
  return true;
}

}  // namespace tarqen_py
