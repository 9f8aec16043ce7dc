// Standard output and standard error of tarqen_cam_ctl: every write checked, so that an answer
// that did not arrive is never reported as success.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarqen_ctl {

// A descriptor of 0-2 left closed by whoever started the program would be taken by the next file
// opened (the camera's transcript, one of libusb's own), and the answer or the library's lines
// would be written into it. Each is opened on /dev/null, standard output and standard error for
// reading only: a write to them fails, and the answer counts as lost.
void reopen_closed_standard_descriptors();

// Writes one line of the answer and flushes it: watch and focus answer line by line while they
// run, and a pipe must see each line at once. After a failed write nothing more is written, and
// the command is asked to finish (interrupted()).
void print_line(const std::string &line);

// Writes the bytes to standard output as they are.
void print_bytes(const std::uint8_t *bytes, std::size_t size);

// One line on standard error: "tarqen_cam_ctl: MESSAGE".
void complain(const std::string &message);

// The exit status once the command returned `status`: a lost answer turns success into 1 (or 141
// when the reader went away), after a last flush of standard output.
int finish_output(int status);

}  // namespace tarqen_ctl
