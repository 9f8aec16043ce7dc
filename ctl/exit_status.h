// The exit statuses of tarqen_cam_ctl, which its commands and its connection end with.
#pragma once

namespace tarqen_ctl {

enum ExitStatus : int {
  kExitOk = 0,
  kExitCamera = 1,  // no camera, a camera that refused, or one that did not answer in time
  kExitUsage = 2,   // bad input; nothing was sent
  // Ended by a quit signal: 128 plus its number (interrupted_status()).
};

}  // namespace tarqen_ctl
