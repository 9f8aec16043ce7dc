// The page served at /, with its script and style inside: the board may have no way to the
// internet, so the page loads nothing from anywhere else.
#pragma once

namespace tarqen_stream {

extern const char *const kPage;

}  // namespace tarqen_stream
