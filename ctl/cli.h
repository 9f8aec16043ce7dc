// The command line of tarqen_cam_ctl (CLI11): the options, the commands and their help.
#pragma once

namespace tarqen_ctl {

// Parses the command line, runs the command and returns the process's exit status.
int run(int argc, char **argv);

}  // namespace tarqen_ctl
