/*
 * Turns the virtual camera's transcript into lists the tests can compare, and builds the expected
 * lines in the same text form. Reading splits a line into fields and filters on them by position;
 * building joins the same fields in the same order, so both sides must keep one layout.
 */
#include "camera_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "progress_lines.h"

namespace tarqen_test {

namespace {

bool starts_with(const std::string &s, const std::string &prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Fields: "ctrl" TT RR VVVV IIII LEN DATA RESULT.
std::vector<std::string> fields_of(const std::string &line) {
  std::istringstream in(line);
  return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
}

// Needs at least seven fields, which the size check in ctrl_lines ensures. The request is told by
// its data as well as its selector, the report by direction and selector alone.
bool is_status_query(const std::vector<std::string> &f) {
  return f[4] == "0600" &&
         ((f[1] == "21" && f[3] == "0e00" && starts_with(f[6], "010f")) || (f[1] == "a1" && f[3] == "0f00"));
}

}  // namespace

std::vector<std::string> ctrl_lines(bool with_status) {
  std::vector<std::string> out;
  for (const std::string &line : tarqen_vcam::transcript()) {
    if (!starts_with(line, "ctrl ")) continue;
    const std::vector<std::string> f = fields_of(line);
    if (f.size() != 8 || f[4] == "0001") continue;
    if (!with_status && is_status_query(f)) continue;
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> status_query_lines() {
  std::vector<std::string> out;
  for (const std::string &line : ctrl_lines(true)) {
    if (is_status_query(fields_of(line))) out.push_back(line);
  }
  return out;
}

// The lowest byte comes first: -2 with length 2 gives "feff". Length must not exceed 4, the width
// of the value.
std::string le_hex(int32_t value, int length) {
  std::string out;
  char byte[3];
  for (int i = 0; i < length; ++i) {
    std::snprintf(byte, sizeof byte, "%02x", static_cast<unsigned>(value >> (8 * i)) & 0xFFu);
    out += byte;
  }
  return out;
}

std::string ctrl_line(bool in, uint8_t request, uint8_t selector, uint8_t entity, int length, const std::string &data,
                      const std::string &result) {
  char head[64];
  // Selector and entity each fill the high byte of their word, so selector 0x0e and entity 6 print
  // as "0e00 0600".
  std::snprintf(head, sizeof head, "ctrl %s %02x %02x00 %02x00 %d ", in ? "a1" : "21", request, selector, entity,
                length);
  return head + data + " " + result;
}

std::size_t address_space_kb() {
  std::ifstream in("/proc/self/maps");
  unsigned long long bytes = 0;
  for (std::string line; std::getline(in, line);) {
    // "start-end perms offset dev inode path", the addresses in hex.
    unsigned long long start = 0, end = 0;
    // Lines that do not parse, or whose range is empty, add nothing; 1000-3000 adds 0x2000 bytes,
    // 8 kilobytes.
    if (std::sscanf(line.c_str(), "%llx-%llx", &start, &end) == 2 && end > start) bytes += end - start;
  }
  return static_cast<std::size_t>(bytes / 1024);
}

std::vector<std::string> zero_ctrl_dump() {
  std::vector<std::string> out;
  for (const std::string &label : stream_control_labels()) {
    // bmHint is printed as four hex digits, the other fields as plain numbers.
    out.push_back(label + (label == "bmHint" ? ": 0000" : ": 0"));
  }
  return out;
}

}  // namespace tarqen_test
