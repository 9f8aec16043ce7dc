/*
 * Turns text and files into strings, lines and counts for tests to check; the file wait rereads
 * everything on each poll, so `done` judges complete content.
 */
#include "text.h"

#include <fstream>
#include <sstream>

namespace tarqen_test {

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // "a\n\nb\n" gives "a", "", "b"; empty text gives no lines.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // An unopened or empty file inserts nothing and only sets `text`'s failbit, so str() still
  // returns "".
  text << in.rdbuf();
  return text.str();
}

bool wait_for_file(const std::string &path, const std::function<bool(const std::string &)> &done,
                   std::chrono::milliseconds timeout) {
  // A file gives no signal when it grows; look again shortly.
  return wait_until([&] { return done(read_file(path)); }, timeout);
}

std::size_t count_of(const std::string &text, const std::string &needle) {
  std::size_t n = 0;
  // Resuming past the match counts "aa" once in "aaa"; `needle` must be non-empty for the search
  // to advance.
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace tarqen_test
