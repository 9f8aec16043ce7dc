// The command line of tarqen_cam_stream (CLI11): its options and their help.
#pragma once

namespace tarqen_stream {

// Parses the command line, serves until SIGINT or SIGTERM and returns the process's exit status.
int run(int argc, char **argv);

}  // namespace tarqen_stream
