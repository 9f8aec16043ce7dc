#include "support.h"

#include "tarqen_cam.h"

namespace tarqen_test {

bool stop_and_wait() {
  quorva_stopStreamming();
  return quorva_waitStreammingEnded(static_cast<uint32_t>(kDeadline.count()));
}

}  // namespace tarqen_test
