/*
 * Walks the marker structure of a JPEG held in memory and, for a frame sent without Huffman
 * tables, builds a copy with the standard ones put in. inspect_jpeg goes from marker to marker,
 * checking bounds as it goes, and records sizes and offsets in a JpegLayout. complete_jpeg then
 * cuts and splices by those offsets without checking them again, so it must get the same bytes the
 * layout was made from. The only shared data are the constant tables, whose code counts are
 * checked at compile time.
 */
#include "mjpeg.h"

#include <array>

namespace tarqen_mjpeg {
namespace {

constexpr std::uint8_t kMarker = 0xFF;
constexpr std::uint8_t kSoi = 0xD8, kEoi = 0xD9, kSos = 0xDA, kDht = 0xC4;
constexpr std::uint8_t kSof0 = 0xC0, kSof1 = 0xC1;
constexpr std::uint8_t kTem = 0x01, kRst0 = 0xD0, kRst7 = 0xD7;

// Start-of-frame markers: C0-CF except DHT (C4), JPG (C8) and DAC (CC).
bool is_frame_header(std::uint8_t m) { return m >= 0xC0 && m <= 0xCF && m != kDht && m != 0xC8 && m != 0xCC; }
// These markers have no length field, so the walk must not read one after them. The start and end
// markers have none either, but inspect_jpeg deals with those before it asks here.
bool is_standalone(std::uint8_t m) { return m == kTem || (m >= kRst0 && m <= kRst7); }

// Big-endian, so 03 00 gives 768. The caller must have made sure that both bytes lie within the
// buffer.
std::size_t be16(const std::uint8_t *p) { return static_cast<std::size_t>(p[0]) << 8 | p[1]; }

// One Huffman table of ITU-T T.81 Annex K.3: the number of codes of each length 1..16, then the
// symbols in code order.
template <std::size_t N>
struct HuffmanTable {
  std::uint8_t class_and_id;  // high nibble 0 = DC, 1 = AC; low nibble the table slot
  std::array<std::uint8_t, 16> counts;
  std::array<std::uint8_t, N> symbols;

  // A decoder reads as many symbols as the counts add up to. For the luminance DC table that is 1
  // + 5 + 6 times 1 = 12, which must equal N.
  constexpr bool consistent() const {
    std::size_t total = 0;
    for (std::uint8_t c : counts) total += c;
    return total == N;
  }
};

constexpr HuffmanTable<12> kDcLuminance{
    0x00, {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}};

constexpr HuffmanTable<12> kDcChrominance{
    0x01, {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}};

constexpr HuffmanTable<162> kAcLuminance{
    0x10,
    {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7D},
    {0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
     0x14, 0x32, 0x81, 0x91, 0xA1, 0x08, 0x23, 0x42, 0xB1, 0xC1, 0x15, 0x52, 0xD1, 0xF0, 0x24, 0x33, 0x62, 0x72,
     0x82, 0x09, 0x0A, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x34, 0x35, 0x36, 0x37,
     0x38, 0x39, 0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
     0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A, 0x83,
     0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A, 0xA2, 0xA3,
     0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xC2, 0xC3,
     0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA, 0xE1, 0xE2,
     0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xF1, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA}};

constexpr HuffmanTable<162> kAcChrominance{
    0x11,
    {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77},
    {0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
     0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xA1, 0xB1, 0xC1, 0x09, 0x23, 0x33, 0x52, 0xF0, 0x15, 0x62, 0x72, 0xD1,
     0x0A, 0x16, 0x24, 0x34, 0xE1, 0x25, 0xF1, 0x17, 0x18, 0x19, 0x1A, 0x26, 0x27, 0x28, 0x29, 0x2A, 0x35, 0x36,
     0x37, 0x38, 0x39, 0x3A, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
     0x59, 0x5A, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6A, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7A,
     0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9A,
     0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA,
     0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8, 0xD9, 0xDA,
     0xE2, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7, 0xE8, 0xE9, 0xEA, 0xF2, 0xF3, 0xF4, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9, 0xFA}};

// With a wrong sum, a decoder would take the start of the next table in the shared segment for
// symbols, or stop short of it.
static_assert(kDcLuminance.consistent() && kDcChrominance.consistent() && kAcLuminance.consistent() &&
              kAcChrominance.consistent());

template <std::size_t N>
void append_table(std::vector<std::uint8_t> &out, const HuffmanTable<N> &table) {
  out.push_back(table.class_and_id);
  out.insert(out.end(), table.counts.begin(), table.counts.end());
  out.insert(out.end(), table.symbols.begin(), table.symbols.end());
}

// The four tables in one DHT segment, in the slots an MJPEG frame's components name by default
// (luminance 0, chrominance 1).
std::vector<std::uint8_t> standard_tables_segment() {
  std::vector<std::uint8_t> body;
  append_table(body, kDcLuminance);
  append_table(body, kAcLuminance);
  append_table(body, kDcChrominance);
  append_table(body, kAcChrominance);
  // The tables take 29 + 179 + 29 + 179 = 416 bytes, so the field holds 418, written as 01 A2. The
  // two marker bytes are not counted, which makes the whole segment 420 bytes.
  const std::size_t length = body.size() + 2;  // the length field counts itself
  std::vector<std::uint8_t> segment = {kMarker, kDht, static_cast<std::uint8_t>(length >> 8),
                                       static_cast<std::uint8_t>(length & 0xFF)};
  segment.insert(segment.end(), body.begin(), body.end());
  return segment;
}

// Skips a scan's entropy-coded data from `pos`; returns the offset of the marker that ends it, or
// `size` when the data runs off the end. Inside the data FF 00 is a stuffed FF, FF D0-D7 a restart
// marker and FF FF a fill byte; any other FF xx is the next marker.
std::size_t skip_entropy_data(const std::uint8_t *d, std::size_t pos, std::size_t size) {
  while (pos + 1 < size) {
    if (d[pos] != kMarker) {
      ++pos;
      continue;
    }
    const std::uint8_t next = d[pos + 1];
    if (next == 0x00 || (next >= kRst0 && next <= kRst7)) {
      pos += 2;
    } else if (next == kMarker) {
      // Steps one byte only, because the second FF may itself begin the marker: in FF FF D9 the
      // offset returned is that of the second FF.
      pos += 1;
    } else {
      return pos;
    }
  }
  // The caller's next bounds check fails on this value, so a scan that is cut short is rejected.
  return size;
}

}  // namespace

std::optional<JpegLayout> inspect_jpeg(const std::uint8_t *d, std::size_t size) {
  if (d == nullptr || size < 4 || d[0] != kMarker || d[1] != kSoi) return std::nullopt;
  JpegLayout layout;
  bool have_frame = false, have_scan = false, tables_before_scan = false, sequential_huffman = false;
  std::size_t pos = 2;
  for (;;) {
    if (pos >= size || d[pos] != kMarker) return std::nullopt;
    // Taken before the fill bytes are skipped, so tables inserted here never separate fill bytes
    // from their marker.
    const std::size_t marker_at = pos;
    while (pos < size && d[pos] == kMarker) ++pos;  // fill bytes before a marker
    if (pos >= size) return std::nullopt;
    const std::uint8_t m = d[pos++];
    if (m == kEoi) {
      // An end marker counts only after a scan. By now pos is past the marker code, so it is the
      // picture's full length.
      if (!have_scan) return std::nullopt;
      layout.length = pos;
      layout.needs_standard_tables = sequential_huffman && !tables_before_scan;
      return layout;
    }
    // A stuffed FF belongs only inside scan data, and a second start marker means another picture
    // has begun. A thumbnail inside an application segment is not seen here, since its segment is
    // skipped by length.
    if (m == 0x00 || m == kSoi) return std::nullopt;
    if (is_standalone(m)) continue;
    if (pos + 2 > size) return std::nullopt;
    const std::size_t length = be16(d + pos);
    // The length includes its own two bytes, so less than 2 is malformed. Comparing with size -
    // pos cannot wrap, as the check above leaves at least two bytes.
    if (length < 2 || length > size - pos) return std::nullopt;
    const std::uint8_t *body = d + pos + 2;
    const std::size_t body_length = length - 2;
    // Moves on before the marker is examined, because the scan branch needs pos at the first byte
    // of entropy-coded data.
    pos += length;

    if (is_frame_header(m)) {
      // precision, height, width, component count
      if (have_frame || body_length < 6) return std::nullopt;
      layout.height = static_cast<int>(be16(body + 1));
      layout.width = static_cast<int>(be16(body + 3));
      if (layout.width == 0 || layout.height == 0) return std::nullopt;
      have_frame = true;
      // Other frame types, such as progressive, never get the standard tables.
      sequential_huffman = m == kSof0 || m == kSof1;
    } else if (m == kDht) {
      if (!have_scan) tables_before_scan = true;
    } else if (m == kSos) {
      if (!have_frame) return std::nullopt;
      // Later scans leave this offset alone, since the tables must precede the first one.
      if (!have_scan) layout.first_scan = marker_at;
      have_scan = true;
      pos = skip_entropy_data(d, pos, size);
    }
  }
}

// Both paths return a copy that the caller owns, without anything after the end marker.
std::vector<std::uint8_t> complete_jpeg(const std::uint8_t *data, const JpegLayout &layout) {
  if (!layout.needs_standard_tables) return std::vector<std::uint8_t>(data, data + layout.length);
  const std::vector<std::uint8_t> tables = standard_tables_segment();
  std::vector<std::uint8_t> out;
  out.reserve(layout.length + tables.size());
  // With first_scan 600 and length 50000, the result is bytes 0 to 599, the 420 table bytes, then
  // bytes 600 to 49999: 50420 in all, exactly what was reserved.
  out.insert(out.end(), data, data + layout.first_scan);
  out.insert(out.end(), tables.begin(), tables.end());
  out.insert(out.end(), data + layout.first_scan, data + layout.length);
  return out;
}

}  // namespace tarqen_mjpeg
