// The frame callback and the headless preview on frames made here, without a camera. Under
// AddressSanitizer they also show that no dropped frame leaks its buffer. (An overrun inside
// libjpeg is out of the sanitizer's sight: the oversize cases show that such a frame never
// reaches the decoder.)
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "captured_fd.h"
#include "child_process.h"
#include "mjpeg.h"
#include "pictures.h"
#include "preview_display.h"
#include "preview_file.h"
#include "process_figures.h"
#include "scratch_dir.h"
#include "shown_frames.h"

namespace {

using tarqen_test::bars_rgb;
using tarqen_test::CapturedFd;
using tarqen_test::check_bars_bgr;
using tarqen_test::encode_jpeg;
using tarqen_test::heap_in_use;
using tarqen_test::ScratchDir;

constexpr int kWidth = 1024;
constexpr int kHeight = 768;

// A frame as libuvc delivers it: the camera's bytes, the negotiated size and format.
uvc_frame_t delivered(std::vector<std::uint8_t> &bytes, int width, int height,
                      uvc_frame_format format = UVC_FRAME_FORMAT_MJPEG) {
  uvc_frame_t frame{};
  frame.data = bytes.data();
  frame.data_bytes = bytes.size();
  frame.width = static_cast<uint32_t>(width);
  frame.height = static_cast<uint32_t>(height);
  frame.frame_format = format;
  return frame;
}

class FrameCallback : public ::testing::Test {
 protected:
  void SetUp() override { tarqen_demo::set_frame_sink(&sink_); }
  void TearDown() override { tarqen_demo::set_frame_sink(nullptr); }

  // Runs cb on one frame and returns what it printed on standard output and standard error.
  std::pair<std::string, std::string> run_cb(uvc_frame_t frame) {
    CapturedFd out(STDOUT_FILENO);
    CapturedFd err(STDERR_FILENO);
    cb(&frame, reinterpret_cast<void *>(12345));
    return {out.take(), err.take()};
  }

  tarqen_test::ShownFrameKeeper sink_;
};

// Catches a wrongly sized buffer, a stride other than width * 3, red and blue left in camera
// order (or swapped twice), and any message on a good frame.
TEST_F(FrameCallback, GoodFrameBecomesOneFullSizeBgrBuffer) {
  std::vector<std::uint8_t> jpeg = encode_jpeg(bars_rgb(kWidth, kHeight), kWidth, kHeight);
  auto [out, err] = run_cb(delivered(jpeg, kWidth, kHeight));
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  const std::vector<tarqen_test::OwnedFrame> shown = sink_.take_all();
  ASSERT_EQ(shown.size(), 1u);
  const uvc_frame_t &bgr = *shown[0];
  EXPECT_EQ(bgr.data_bytes, 2359296u);
  EXPECT_EQ(bgr.width, 1024u);
  EXPECT_EQ(bgr.height, 768u);
  EXPECT_EQ(bgr.step, 3072u);
  EXPECT_EQ(bgr.frame_format, UVC_FRAME_FORMAT_BGR);
  EXPECT_EQ(check_bars_bgr(static_cast<const std::uint8_t *>(bgr.data), kWidth, kHeight, bgr.step, 12), "");
}

struct BadFrame {
  const char *name;
  // Makes the frame's bytes and fills in the frame as libuvc would deliver them.
  std::function<uvc_frame_t(std::vector<std::uint8_t> &)> make;
  const char *report;  // the last line on standard error
};

std::ostream &operator<<(std::ostream &out, const BadFrame &frame) { return out << frame.name; }

std::vector<std::uint8_t> good_jpeg(int width = kWidth, int height = kHeight) {
  return encode_jpeg(bars_rgb(width, height), width, height);
}

// Offset of the first entropy-coded byte: just past the start-of-scan segment.
std::size_t scan_data_offset(const std::vector<std::uint8_t> &jpeg) {
  for (std::size_t i = 2; i + 3 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) return i + 2 + (jpeg[i + 2] << 8 | jpeg[i + 3]);
  }
  return jpeg.size();
}

const BadFrame kBadFrames[] = {
    {"corrupt",
     [](std::vector<std::uint8_t> &bytes) {
       // A transmission error in the middle of the scan that reads as a marker no JPEG uses.
       bytes = good_jpeg();
       std::size_t middle = (scan_data_offset(bytes) + bytes.size()) / 2;
       bytes[middle] = 0xFF;
       bytes[middle + 1] = 0x28;
       return delivered(bytes, kWidth, kHeight);
     },
     "uvc_mjpeg2rgb: Unknown error (-99)"},
    {"truncated",
     [](std::vector<std::uint8_t> &bytes) {
       bytes = good_jpeg();
       bytes.resize(bytes.size() / 2);
       return delivered(bytes, kWidth, kHeight);
     },
     "uvc_mjpeg2rgb: Unknown error (-99)"},
    {"oversize",
     [](std::vector<std::uint8_t> &bytes) {
       bytes = good_jpeg(1280, 960);
       return delivered(bytes, kWidth, kHeight);
     },
     "uvc_mjpeg2rgb: Invalid mode (-51)"},
    {"undersize",
     [](std::vector<std::uint8_t> &bytes) {
       bytes = good_jpeg(640, 480);
       return delivered(bytes, kWidth, kHeight);
     },
     "uvc_mjpeg2rgb: Invalid mode (-51)"},
    {"garbage",
     [](std::vector<std::uint8_t> &bytes) {
       std::mt19937 random(5);
       bytes.resize(40000);
       for (auto &b : bytes) b = static_cast<std::uint8_t>(random());
       return delivered(bytes, kWidth, kHeight);
     },
     "uvc_mjpeg2rgb: Unknown error (-99)"},
    {"empty",
     [](std::vector<std::uint8_t> &bytes) {
       bytes = good_jpeg();
       uvc_frame_t frame = delivered(bytes, kWidth, kHeight);
       frame.data_bytes = 0;
       return frame;
     },
     "uvc_mjpeg2rgb: Unknown error (-99)"},
    {"yuyv",
     [](std::vector<std::uint8_t> &bytes) {
       bytes.assign(static_cast<std::size_t>(kWidth) * kHeight * 2, 0x80);
       return delivered(bytes, kWidth, kHeight, UVC_FRAME_FORMAT_YUYV);
     },
     "uvc_mjpeg2rgb: Invalid parameter (-2)"},
};

class BadFrames : public FrameCallback, public ::testing::WithParamInterface<BadFrame> {};

// Catches a damaged frame that is shown (grey-filled or garbled), a JPEG larger than the frame
// decoded past the end of its buffer, a missing or wrong message, and a dropped frame's buffer
// not freed (the leak checker reports it at exit).
TEST_P(BadFrames, AreDroppedWithTheDecodeFailureMessage) {
  std::vector<std::uint8_t> bytes;
  uvc_frame_t frame = GetParam().make(bytes);
  auto [out, err] = run_cb(frame);
  EXPECT_EQ(out, "unable to uvc_mjpeg2rgb!\n");
  // libjpeg may have said what it found wrong first.
  std::string report = std::string(GetParam().report) + "\n";
  ASSERT_GE(err.size(), report.size()) << err;
  EXPECT_EQ(err.substr(err.size() - report.size()), report) << err;
  EXPECT_TRUE(sink_.take_all().empty());
}

INSTANTIATE_TEST_SUITE_P(Kinds, BadFrames, ::testing::ValuesIn(kBadFrames),
                         [](const auto &info) { return std::string(info.param.name); });

// Catches cb failing to dispose of a frame when nothing receives it: every frame's buffer would stay
// on the heap (and LeakSanitizer would report them at exit), and a message on a good frame.
TEST(FrameCallbackWithoutSink, DecodesAndFreesTheFrame) {
  const std::vector<std::uint8_t> jpeg = good_jpeg();
  CapturedFd out(STDOUT_FILENO);
  CapturedFd err(STDERR_FILENO);
  auto deliver = [&] {
    std::vector<std::uint8_t> bytes = jpeg;
    uvc_frame_t frame = delivered(bytes, kWidth, kHeight);
    cb(&frame, nullptr);
  };
  // What the first frame leaves for the process's life (the decoder's, stdio's) is not a frame's.
  deliver();
  const std::size_t before = heap_in_use();
  constexpr int kFrames = 10;
  for (int i = 0; i < kFrames; ++i) deliver();
  const std::size_t after = heap_in_use();
  EXPECT_EQ(out.take(), "");
  EXPECT_EQ(err.take(), "");
  constexpr std::size_t kFrameBytes = std::size_t{kWidth} * kHeight * 3;
  EXPECT_LT(after, before + kFrameBytes) << kFrames << " frames took the heap from " << before << " to " << after
                                         << " bytes";
}

// The picture in the preview file; empty while there is none.
tarqen_test::Picture read_preview(const std::string &file) {
  std::ifstream in(file, std::ios::binary);
  return tarqen_test::decode_jpeg(std::string(std::istreambuf_iterator<char>(in), {}));
}

// A clock the test moves by hand, so the once-a-second rule is checked without waiting.
class ManualClock {
 public:
  tarqen_demo::PreviewDisplay::Clock clock() {
    return [this] { return now_; };
  }
  void advance(std::chrono::milliseconds by) { now_ += by; }

 private:
  // Far from zero, so that a display that takes its epoch for "long ago" is not favoured.
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
};

bool shows_bars(const tarqen_test::Picture &picture) {
  return !picture.empty() &&
         check_bars_bgr(picture.bgr.data(), picture.width, picture.height, picture.step(), 24) == "";
}

std::vector<std::string> names_in(const std::string &directory) {
  std::vector<std::string> names;
  for (const auto &entry : std::filesystem::directory_iterator(directory)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// Catches a headless preview that writes nothing, writes the wrong colours, writes more than once
// a second or holds a frame back longer, shows an older frame than the newest, leaves its
// temporary file behind, or does not name the file in its notice.
TEST(HeadlessPreview, WritesTheNewestFrameToTheFileAtMostOncePerSecond) {
  ScratchDir dir;
  std::string file = dir.path() + "/preview.jpg";
  tarqen_demo::PreviewTarget target;
  target.file = file;
  target.reason = "no display in this test";
  ManualClock clock;

  CapturedFd err(STDERR_FILENO);
  tarqen_demo::PreviewDisplay display(target, clock.clock());
  EXPECT_EQ(err.take(),
            "tarqen_cam_demo: no preview window (no display in this test); the newest frame is written once a "
            "second to " +
                file + " (TARQEN_CAM_PREVIEW_FILE chooses the file)\n");

  // Frame one is replaced by frame two before the display gets to it; two must be written.
  std::vector<std::uint8_t> blank = encode_jpeg(std::vector<std::uint8_t>(kWidth * kHeight * 3, 0), kWidth, kHeight);
  std::vector<std::uint8_t> bars = good_jpeg();
  uvc_frame_t one = delivered(blank, kWidth, kHeight);
  cb(&one, nullptr);
  uvc_frame_t two = delivered(bars, kWidth, kHeight);
  cb(&two, nullptr);
  display.pump();
  tarqen_test::Picture first = read_preview(file);
  ASSERT_FALSE(first.empty()) << "nothing written to " << file;
  ASSERT_EQ(first.width, kWidth);
  ASSERT_EQ(first.height, kHeight);
  EXPECT_EQ(check_bars_bgr(first.bgr.data(), first.width, first.height, first.step(), 24), "");

  // The next frame waits for the second after the first write to end, and is then written
  // without another frame arriving.
  uvc_frame_t three = delivered(blank, kWidth, kHeight);
  cb(&three, nullptr);
  display.pump();
  clock.advance(std::chrono::milliseconds(999));
  display.pump();
  EXPECT_TRUE(shows_bars(read_preview(file))) << "replaced within a second of the last write";
  clock.advance(std::chrono::milliseconds(1));
  display.pump();
  tarqen_test::Picture second = read_preview(file);
  ASSERT_FALSE(second.empty());
  EXPECT_FALSE(shows_bars(second)) << "the newer frame was not written a second after the last write";

  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"preview.jpg"});
}

// The JPEG without its Huffman tables, as many cameras send MJPEG.
std::vector<std::uint8_t> without_huffman_tables(const std::vector<std::uint8_t> &jpeg) {
  std::vector<std::uint8_t> out(jpeg.begin(), jpeg.begin() + 2);
  std::size_t i = 2;
  while (i + 4 <= jpeg.size() && jpeg[i + 1] != 0xDA) {
    const std::size_t length = 2 + (std::size_t{jpeg[i + 2]} << 8 | jpeg[i + 3]);
    if (jpeg[i + 1] != 0xC4) out.insert(out.end(), jpeg.begin() + i, jpeg.begin() + i + length);
    i += length;
  }
  out.insert(out.end(), jpeg.begin() + i, jpeg.end());
  return out;
}

std::vector<std::uint8_t> file_bytes(const std::string &file) {
  std::ifstream in(file, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Catches a headless preview that decodes the camera's frames (it must cost no more than passing
// them through: neither decode messages nor a picture encoded anew), writes a frame without the
// Huffman tables the camera left out (viewers cannot open it), or writes a frame cut short.
TEST(HeadlessPreview, WritesTheCamerasPictureAsItCame) {
  ScratchDir dir;
  const std::string file = dir.path() + "/preview.jpg";
  tarqen_demo::PreviewTarget target;
  target.file = file;
  target.reason = "test";
  ManualClock clock;
  CapturedFd out(STDOUT_FILENO);
  CapturedFd err(STDERR_FILENO);
  tarqen_demo::PreviewDisplay display(target, clock.clock());

  const std::vector<std::uint8_t> bars = good_jpeg();
  std::vector<std::uint8_t> abbreviated = without_huffman_tables(bars);
  ASSERT_LT(abbreviated.size(), bars.size());
  uvc_frame_t frame = delivered(abbreviated, kWidth, kHeight);
  cb(&frame, nullptr);
  display.pump();
  const std::optional<tarqen_mjpeg::JpegLayout> layout =
      tarqen_mjpeg::inspect_jpeg(abbreviated.data(), abbreviated.size());
  ASSERT_TRUE(layout.has_value());
  EXPECT_EQ(file_bytes(file), tarqen_mjpeg::complete_jpeg(abbreviated.data(), *layout))
      << "not the camera's picture with its tables put in";
  EXPECT_TRUE(shows_bars(read_preview(file)));

  std::vector<std::uint8_t> cut(bars.begin(), bars.begin() + static_cast<std::ptrdiff_t>(bars.size() / 2));
  clock.advance(std::chrono::seconds(1));
  frame = delivered(cut, kWidth, kHeight);
  cb(&frame, nullptr);
  display.pump();
  EXPECT_TRUE(shows_bars(read_preview(file))) << "a frame cut short replaced the picture";

  std::vector<std::uint8_t> whole = bars;
  frame = delivered(whole, kWidth, kHeight);
  cb(&frame, nullptr);
  display.pump();
  EXPECT_EQ(file_bytes(file), bars);
  EXPECT_EQ(out.take(), "");
  const std::string said = err.take();
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << "more than the headless notice: " << said;
}

// Catches a preview file that cannot be written going unreported, or reported every second.
TEST(HeadlessPreview, ReportsAnUnwritableFileOnce) {
  tarqen_demo::PreviewTarget target;
  target.file = "/nonexistent-directory/preview.jpg";
  target.reason = "test";
  ManualClock clock;
  CapturedFd captured(STDERR_FILENO);
  {
    tarqen_demo::PreviewDisplay display(target, clock.clock());
    std::vector<std::uint8_t> bars = good_jpeg();
    for (int write = 0; write < 3; ++write) {
      uvc_frame_t frame = delivered(bars, kWidth, kHeight);
      cb(&frame, nullptr);
      display.pump();
      clock.advance(std::chrono::seconds(1));
    }
  }
  std::string err = captured.take();
  std::string notice =
      "tarqen_cam_demo: no preview window (test); the newest frame is written once a second to "
      "/nonexistent-directory/preview.jpg (TARQEN_CAM_PREVIEW_FILE chooses the file)\n";
  EXPECT_EQ(err, notice +
                     "tarqen_cam_demo: cannot write the preview to /nonexistent-directory/preview.jpg: No such file "
                     "or directory\n");
}

// Writes the bars, as the camera sends them, to `path` once and returns what the writer said on
// standard error.
std::string write_bars_to(const std::string &path) {
  const std::vector<std::uint8_t> bars = good_jpeg();
  CapturedFd err(STDERR_FILENO);
  {
    tarqen_demo::PreviewFileWriter writer(path);
    writer.write(bars.data(), bars.size());
  }
  return err.take();
}

std::string link_target(const std::string &path) {
  std::error_code error;
  std::filesystem::path target = std::filesystem::read_symlink(path, error);
  return error ? std::string() : target.string();
}

struct RefusedTarget {
  const char *name;
  // Puts something at `path` (the scratch directory's preview.jpg).
  std::function<void(const std::string &path)> make;
  // The reason after "cannot write the preview to PATH: "; %s stands for the scratch directory.
  const char *reason;
  // What must still be there afterwards: the file type, and for a link where it leads.
  std::filesystem::file_type type;
  const char *links_to;  // %s stands for the scratch directory; empty for no link
};

std::ostream &operator<<(std::ostream &out, const RefusedTarget &target) { return out << target.name; }

std::string in_dir(const char *pattern, const std::string &dir) {
  std::string text = pattern;
  std::string::size_type at = text.find("%s");
  return at == std::string::npos ? text : text.replace(at, 2, dir);
}

void make_fifo(const std::string &path) { ASSERT_EQ(mkfifo(path.c_str(), 0644), 0) << strerror(errno); }

const RefusedTarget kRefusedTargets[] = {
    {"NamedPipe", make_fifo, "it is a named pipe, not a regular file", std::filesystem::file_type::fifo, ""},
    {"CharacterDevice",
     [](const std::string &path) {
       // The same device as /dev/full; making one needs root, as replacing the real one would.
       if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 7)) != 0) GTEST_SKIP() << "mknod: " << strerror(errno);
     },
     "it is a character device, not a regular file", std::filesystem::file_type::character, ""},
    {"Directory", [](const std::string &path) { std::filesystem::create_directory(path); },
     "it is a directory, not a regular file", std::filesystem::file_type::directory, ""},
    {"Socket",
     [](const std::string &path) {
       int fd = socket(AF_UNIX, SOCK_STREAM, 0);
       ASSERT_GE(fd, 0);
       sockaddr_un address{};
       address.sun_family = AF_UNIX;
       ASSERT_LT(path.size(), sizeof address.sun_path);
       std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
       ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0) << strerror(errno);
       close(fd);
     },
     "it is a socket, not a regular file", std::filesystem::file_type::socket, ""},
    {"LinkToADevice", [](const std::string &path) { std::filesystem::create_symlink("/dev/full", path); },
     "it is a symbolic link to /dev/full, a character device, not a regular file", std::filesystem::file_type::symlink,
     "/dev/full"},
    {"LinkToANamedPipe",
     [](const std::string &path) {
       make_fifo(path + ".pipe");
       std::filesystem::create_symlink(path + ".pipe", path);
     },
     "it is a symbolic link to %s/preview.jpg.pipe, a named pipe, not a regular file",
     std::filesystem::file_type::symlink, "%s/preview.jpg.pipe"},
    {"LinkToNothing", [](const std::string &path) { std::filesystem::create_symlink(path + ".missing", path); },
     "it is a symbolic link to nothing", std::filesystem::file_type::symlink, "%s/preview.jpg.missing"},
};

class RefusedPreviewFile : public ::testing::TestWithParam<RefusedTarget> {};

// Catches the preview replacing what is not a regular file: renaming the finished picture over a
// named pipe, a device node (as root) or a link turns it into a plain JPEG file, and a link to
// nothing would be replaced too. Each is refused with one line, and nothing is written.
TEST_P(RefusedPreviewFile, IsLeftAsItWasWithOneLine) {
  ScratchDir dir;
  const std::string path = dir.path() + "/preview.jpg";
  GetParam().make(path);
  if (testing::Test::IsSkipped() || testing::Test::HasFatalFailure()) return;
  std::vector<std::string> before = names_in(dir.path());

  EXPECT_EQ(write_bars_to(path), "tarqen_cam_demo: cannot write the preview to " + path + ": " +
                                     in_dir(GetParam().reason, dir.path()) + "\n");
  EXPECT_EQ(std::filesystem::symlink_status(path).type(), GetParam().type);
  EXPECT_EQ(link_target(path), in_dir(GetParam().links_to, dir.path()));
  EXPECT_EQ(names_in(dir.path()), before);
  if (std::string(GetParam().links_to) == "/dev/full") {
    EXPECT_EQ(std::filesystem::status("/dev/full").type(), std::filesystem::file_type::character);
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, RefusedPreviewFile, ::testing::ValuesIn(kRefusedTargets),
                         [](const auto &info) { return std::string(info.param.name); });

// Catches a link to the preview file being replaced by a file of its own (a viewer that reads the
// link's target then never sees a new picture), and a temporary file left in either directory.
TEST(PreviewFile, WritesThroughALinkToTheRegularFileItLeadsTo) {
  ScratchDir dir;
  const std::string pictures = dir.path() + "/pictures";
  std::filesystem::create_directory(pictures);
  const std::string picture = pictures + "/camera.jpg";
  std::ofstream(picture) << "an older picture";
  const std::string link = dir.path() + "/preview.jpg";
  std::filesystem::create_symlink("pictures/camera.jpg", link);

  EXPECT_EQ(write_bars_to(link), "");
  EXPECT_EQ(link_target(link), "pictures/camera.jpg");
  EXPECT_TRUE(shows_bars(read_preview(picture)));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"pictures", "preview.jpg"}));
  EXPECT_EQ(names_in(pictures), std::vector<std::string>{"camera.jpg"});
}

struct KeptMode {
  const char *name;
  mode_t mode;
  bool through_link;
};

std::ostream &operator<<(std::ostream &out, const KeptMode &kept) { return out << kept.name; }

const KeptMode kKeptModes[] = {
    {"Private", 0600, false},
    {"PrivateThroughALink", 0600, true},
    {"GroupReadable", 0640, false},
    {"ReadableByAll", 0644, false},
};

class PreviewFileMode : public ::testing::TestWithParam<KeptMode> {};

// Catches a replaced preview that takes the mode of a new file: a private picture of the camera
// becoming readable by every user at the next write, also behind a link. As root, the owner is
// kept as well.
TEST_P(PreviewFileMode, IsKeptWhenReplaced) {
  ScratchDir dir;
  const std::string picture = dir.path() + "/camera.jpg";
  std::ofstream(picture) << "an older picture";
  ASSERT_EQ(chmod(picture.c_str(), GetParam().mode), 0);
  const bool as_root = geteuid() == 0;
  constexpr uid_t kOtherUser = 4321;
  constexpr gid_t kOtherGroup = 4322;
  if (as_root) {
    ASSERT_EQ(chown(picture.c_str(), kOtherUser, kOtherGroup), 0) << strerror(errno);
  }
  std::string path = picture;
  if (GetParam().through_link) {
    path = dir.path() + "/preview.jpg";
    std::filesystem::create_symlink("camera.jpg", path);
  }

  EXPECT_EQ(write_bars_to(path), "");
  EXPECT_TRUE(shows_bars(read_preview(picture)));
  struct stat status {};
  ASSERT_EQ(stat(picture.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, GetParam().mode);
  if (as_root) {
    EXPECT_EQ(status.st_uid, kOtherUser);
    EXPECT_EQ(status.st_gid, kOtherGroup);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, PreviewFileMode, ::testing::ValuesIn(kKeptModes),
                         [](const auto &info) { return std::string(info.param.name); });

// Catches a new preview file made with a mode of its own choosing instead of the user's umask.
TEST(PreviewFile, NewFileFollowsTheUmask) {
  ScratchDir dir;
  const std::string path = dir.path() + "/preview.jpg";
  const mode_t previous = umask(027);
  const std::string said = write_bars_to(path);
  umask(previous);
  EXPECT_EQ(said, "");
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
}

struct NameLength {
  const char *name;
  long below_name_max;  // how much shorter than the directory's NAME_MAX
};

std::ostream &operator<<(std::ostream &out, const NameLength &length) { return out << length.name; }

class LongPreviewFileName : public ::testing::TestWithParam<NameLength> {};

// Catches a temporary name made by adding to the file's name: for a legal name within a few
// characters of NAME_MAX it is too long, and the preview is refused with a message that blames the
// user's path.
TEST_P(LongPreviewFileName, IsWritten) {
  ScratchDir dir;
  const long name_max = pathconf(dir.path().c_str(), _PC_NAME_MAX);
  ASSERT_GT(name_max, 16);
  std::string name(static_cast<std::size_t>(name_max - GetParam().below_name_max) - 4, 'p');
  name += ".jpg";
  const std::string path = dir.path() + "/" + name;

  EXPECT_EQ(write_bars_to(path), "");
  EXPECT_TRUE(shows_bars(read_preview(path)));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{name});
}

const NameLength kNameLengths[] = {{"AtNameMax", 0}, {"OneBelow", 1}, {"FiveBelow", 5}, {"TwelveBelow", 12}};

INSTANTIATE_TEST_SUITE_P(Lengths, LongPreviewFileName, ::testing::ValuesIn(kNameLengths),
                         [](const auto &info) { return std::string(info.param.name); });

// Catches a window that cannot open (highgui throws on the first frame; here it refuses an empty
// picture) and leaves the user with nothing: the display must say so once and write the preview
// file, starting with the frames that come next.
TEST(WindowFailure, FallsBackToThePreviewFileOnce) {
  ScratchDir dir;
  const std::string file = dir.path() + "/preview.jpg";
  setenv("TARQEN_CAM_PREVIEW_FILE", file.c_str(), 1);
  tarqen_demo::PreviewTarget target;
  target.window = true;
  std::vector<std::uint8_t> bars = good_jpeg();

  CapturedFd captured(STDERR_FILENO);
  {
    tarqen_demo::PreviewDisplay display(target);
    display.take(uvc_allocate_frame(0));
    display.pump();
    uvc_frame_t frame = delivered(bars, kWidth, kHeight);
    cb(&frame, nullptr);
    display.pump();
    display.take(uvc_allocate_frame(0));
    display.pump();
  }
  const std::string err = captured.take();
  const std::string notice = "tarqen_cam_demo: no preview window (the preview window failed: ";
  EXPECT_EQ(err.rfind(notice, 0), 0u) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_NE(err.find("); the newest frame is written once a second to " + file +
                     " (TARQEN_CAM_PREVIEW_FILE chooses the file)\n"),
            std::string::npos)
      << err;

  tarqen_test::Picture picture = read_preview(file);
  ASSERT_FALSE(picture.empty()) << "nothing written to " << file;
  EXPECT_EQ(check_bars_bgr(picture.bgr.data(), picture.width, picture.height, picture.step(), 24), "");
}

struct Environment {
  const char *name;
  std::vector<std::pair<const char *, const char *>> variables;  // set on top of none of them
  bool window;
  const char *file;
  const char *reason;
};

std::ostream &operator<<(std::ostream &out, const Environment &e) { return out << e.name; }

const Environment kEnvironments[] = {
    {"NoDisplayAtAll", {}, false, "tarqen_cam_preview.jpg", "neither DISPLAY nor WAYLAND_DISPLAY is set"},
    {"EmptyDisplay",
     {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}},
     false,
     "tarqen_cam_preview.jpg",
     "neither DISPLAY nor WAYLAND_DISPLAY is set"},
    {"UnreachableXServer",
     {{"DISPLAY", ":473"}},
     false,
     "tarqen_cam_preview.jpg",
     "cannot open the X display \":473\""},
    {"WaylandOnly",
     {{"WAYLAND_DISPLAY", "wayland-0"}},
     false,
     "tarqen_cam_preview.jpg",
     "WAYLAND_DISPLAY is set but DISPLAY is not; set QT_QPA_PLATFORM=wayland to use Wayland"},
    {"FileChosenByTheUser",
     {{"TARQEN_CAM_PREVIEW_FILE", "/var/tmp/camera.jpg"}},
     false,
     "/var/tmp/camera.jpg",
     "neither DISPLAY nor WAYLAND_DISPLAY is set"},
    {"QtPlatformChosenByTheUser", {{"QT_QPA_PLATFORM", "offscreen"}}, true, "", ""},
    {"QtX11PlatformStillNeedsADisplay",
     {{"QT_QPA_PLATFORM", "xcb"}},
     false,
     "tarqen_cam_preview.jpg",
     "neither DISPLAY nor WAYLAND_DISPLAY is set"},
};

class PreviewTargetChoice : public ::testing::TestWithParam<Environment> {};

// Catches a demo that starts Qt without a display it can reach (Qt then aborts the process), or
// that ignores the user's choice of file or Qt platform.
TEST_P(PreviewTargetChoice, FollowsTheEnvironment) {
  for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "TARQEN_CAM_PREVIEW_FILE"}) unsetenv(name);
  for (const auto &[name, value] : GetParam().variables) {
    setenv(name, value, 1);
  }
  tarqen_demo::PreviewTarget target = tarqen_demo::choose_preview_target();
  EXPECT_EQ(target.window, GetParam().window);
  EXPECT_EQ(target.file, GetParam().file);
  EXPECT_EQ(target.reason, GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(Environments, PreviewTargetChoice, ::testing::ValuesIn(kEnvironments),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
