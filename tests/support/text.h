// Text and files: lines, counts, a file read whole or waited for.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "deadline.h"

namespace tarqen_test {

// Splits text into lines without their line feeds; a last line without one is kept.
std::vector<std::string> lines_of(const std::string &text);
// How often `needle` occurs in `text`, occurrences not overlapping.
std::size_t count_of(const std::string &text, const std::string &needle);
// A file's whole content; empty when it cannot be read.
std::string read_file(const std::string &path);
// Waits until `done` holds for the file's whole content (empty while it does not exist); false at
// the deadline.
bool wait_for_file(const std::string &path, const std::function<bool(const std::string &)> &done,
                   std::chrono::milliseconds timeout = kDeadline);

}  // namespace tarqen_test
