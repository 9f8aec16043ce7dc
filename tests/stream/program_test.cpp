// tarqen_cam_stream as users reach it: the program on the virtual camera, asked by real clients
// (curl, ffmpeg, ffprobe), by tarqen_cam_ctl for comparison, and by plain connections for what no
// well-behaved client sends. Every test also checks that the camera was given back at the end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "case_name.h"
#include "deadline.h"
#include "pictures.h"
#include "progress_lines.h"
#include "scratch_dir.h"
#include "support.h"
#include "text.h"

namespace tarqen_stream_test {
namespace {

using nlohmann::json;
using tarqen_test::ChildProcess;
using tarqen_test::kDeadline;

constexpr int kWidth = 1024, kHeight = 768;

// Status reports (16 bytes): byte 1 exposure, 2 focus state, 3 focus mode, 6-7 white balance.
constexpr const char *kIdle = "00070001000013880000000000000000";      // exposure 7, 5000 K
constexpr const char *kBrighter = "00090201000015180000000000000000";  // exposure 9, focused, 5400 K

// ---- Pictures: snapshots and the stream, by real clients ----

struct PictureCase {
  const char *name;
  const char *target;
  std::vector<std::string> knobs;
};

std::ostream &operator<<(std::ostream &os, const PictureCase &c) { return os << c.name; }

const PictureCase kSnapshots[] = {
    {"snapshot", "/snapshot", {}},
    {"compatible_url", "/?action=snapshot", {}},
    // Dashboards add a query to defeat caches.
    {"with_a_query", "/snapshot?t=1234", {}},
    // Browsers cannot decode a frame without its Huffman tables.
    {"frames_without_tables", "/snapshot", {"TARQEN_VCAM_FRAMES=no-huffman"}},
};

class Snapshots : public ::testing::TestWithParam<PictureCase> {};

// Catches a snapshot that is not a whole JPEG of the bars, one served with the wrong type, a
// compatible URL that answers something else, and a frame without tables passed on as it came.
TEST_P(Snapshots, CurlGetsAJpegOfTheBars) {
  Server server({}, GetParam().knobs);
  ASSERT_TRUE(wait_for_pictures(server));
  const std::string file = server.dir() + "/picture.jpg";
  const ToolRun curl =
      run_tool({CURL, "-s", "-f", "-o", file, "-w", "%{content_type}", url(server, GetParam().target)});
  ASSERT_EQ(curl.status, 0) << curl.err;
  EXPECT_EQ(curl.out, "image/jpeg");
  const std::string jpeg = tarqen_test::read_file(file);
  EXPECT_TRUE(contains(jpeg, "\xFF\xC4")) << "no Huffman table segment";
  const tarqen_test::Picture picture = tarqen_test::decode_jpeg(jpeg);
  ASSERT_FALSE(picture.empty());
  EXPECT_EQ(picture.width, kWidth);
  EXPECT_EQ(picture.height, kHeight);
  EXPECT_EQ(tarqen_test::check_bars_bgr(picture.bgr.data(), picture.width, picture.height, picture.step(), 40), "");
  EXPECT_EQ(server.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Urls, Snapshots, ::testing::ValuesIn(kSnapshots), tarqen_test::CaseName());

const PictureCase kStreams[] = {
    {"stream", "/stream", {}},
    {"compatible_url", "/?action=stream", {}},
    {"frames_without_tables", "/stream", {"TARQEN_VCAM_FRAMES=no-huffman"}},
};

class Streams : public ::testing::TestWithParam<PictureCase> {};

// Catches a stream that a player does not read as MJPEG (boundary, part headers, chunking), and a
// picture damaged or cut on the way.
TEST_P(Streams, FfmpegReadsEveryFrameAsMjpeg) {
  Server server({}, GetParam().knobs);
  ASSERT_TRUE(wait_for_pictures(server));
  const ToolRun probe = run_tool({FFPROBE, "-v", "error", "-f", "mjpeg", "-show_entries",
                                  "stream=codec_name,width,height", "-of", "json", url(server, GetParam().target)});
  ASSERT_EQ(probe.status, 0) << probe.err;
  const json streams = json::parse(probe.out)["streams"];
  ASSERT_EQ(streams.size(), 1u) << probe.out;
  EXPECT_EQ(streams[0]["codec_name"], "mjpeg");
  EXPECT_EQ(streams[0]["width"], kWidth);
  EXPECT_EQ(streams[0]["height"], kHeight);

  constexpr int kFrames = 20;
  const std::string raw = server.dir() + "/frames.rgb";
  const ToolRun ffmpeg =
      run_tool({FFMPEG, "-v", "error", "-f", "mjpeg", "-i", url(server, GetParam().target), "-frames:v",
                std::to_string(kFrames), "-f", "rawvideo", "-pix_fmt", "rgb24", "-y", raw});
  ASSERT_EQ(ffmpeg.status, 0) << ffmpeg.err;
  const std::string frames = tarqen_test::read_file(raw);
  const std::size_t frame_bytes = std::size_t{kWidth} * kHeight * 3;
  ASSERT_EQ(frames.size(), frame_bytes * kFrames);
  for (int i = 0; i < kFrames; ++i) {
    const auto *pixels = reinterpret_cast<const std::uint8_t *>(frames.data() + frame_bytes * i);
    EXPECT_EQ(tarqen_test::check_bars_rgb(pixels, kWidth, kHeight, std::size_t{kWidth} * 3, 40), "") << "frame " << i;
  }
  EXPECT_EQ(server.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Urls, Streams, ::testing::ValuesIn(kStreams), tarqen_test::CaseName());

// Catches --size and --fps not reaching the camera's negotiation, or the stream served at
// another size than asked.
TEST(StreamSettings, SizeAndRateReachTheCamera) {
  Server server({"--size", "640x480", "--fps", "15"}, {});
  ASSERT_TRUE(wait_for_pictures(server));
  const ToolRun probe = run_tool({FFPROBE, "-v", "error", "-f", "mjpeg", "-show_entries", "stream=width,height", "-of",
                                  "json", url(server, "/stream")});
  ASSERT_EQ(probe.status, 0) << probe.err;
  EXPECT_EQ(json::parse(probe.out)["streams"][0]["width"], 640);
  const json status = json::parse(request(server.port(), "GET", "/api/status").body);
  EXPECT_EQ(status["size"], "640x480");
  EXPECT_EQ(status["fps"], 15);
  EXPECT_EQ(server.stop(), 0);
  const std::vector<std::string> lines = server.transcript();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "stream start MJPEG 640x480 15"), lines.end());
}

// Catches a mode the camera does not offer taken without a word (the stream would never start).
TEST(StreamSettings, ModeNotOfferedIsRefusedAtStart) {
  const ToolRun r = run_tool({STREAM_PROGRAM, "--listen", "127.0.0.1:0", "--size", "1000x1000"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, "tarqen_cam_stream: MJPEG 1000x1000 at 30 fps is not offered (MJPEG: 640x480 at 30,15"))
      << r.err;
}

// Catches --device not reaching the library: the server would stream whichever camera came first.
TEST(StreamSettings, DeviceChoosesTheCamera) {
  tarqen_test::ScratchDir locks;
  Server server({"--device", "serial:VC0002"},
                {"TARQEN_VCAM_CAMERAS=VC0001,VC0002", "TARQEN_VCAM_LOCK_DIR=" + locks.path()});
  ASSERT_TRUE(wait_for_pictures(server));
  EXPECT_EQ(server.stop(), 0);
  const std::vector<std::string> lines = server.transcript();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "1-1.2 stream start MJPEG 1024x768 30"), lines.end());
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(), [](const std::string &l) { return l.rfind("1-1.1 stream", 0) == 0; }),
      0);
}

// ---- The JSON interface against tarqen_cam_ctl's answers ----

struct SameAsCtlCase {
  const char *name;
  const char *target;
  std::vector<std::string> ctl_args;
};

std::ostream &operator<<(std::ostream &os, const SameAsCtlCase &c) { return os << c.name; }

const SameAsCtlCase kSameAsCtl[] = {
    {"every_control", "/api/controls", {"--json", "list"}},
    {"one_control", "/api/controls/white-balance", {"--json", "get", "white-balance"}},
    {"firmware", "/api/firmware", {"--json", "firmware"}},
};

class SameAsCtl : public ::testing::TestWithParam<SameAsCtlCase> {};

// Catches a name, a value's type (numbers as numbers, switches as booleans, the power-line mode
// as text) or a range that differs from what scripts already read from tarqen_cam_ctl.
TEST_P(SameAsCtl, NamesAndValues) {
  const std::vector<std::string> knobs = {"TARQEN_VCAM_FIRMWARE=0a0b0c0d01020304"};
  Server server({}, knobs);
  ASSERT_TRUE(wait_for_pictures(server));
  const Response answer = request(server.port(), "GET", GetParam().target);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(answer.header("Content-Type"), "application/json");
  std::vector<std::string> argv = {CTL_PROGRAM};
  argv.insert(argv.end(), GetParam().ctl_args.begin(), GetParam().ctl_args.end());
  const ToolRun ctl = run_tool(argv, knobs);
  ASSERT_EQ(ctl.status, 0) << ctl.err;
  json served = json::parse(answer.body);
  json listed = json::parse(ctl.out);
  // The camera cannot be asked for the lock: the server shows the state it last asked for, while
  // tarqen_cam_ctl, a new process each time, has asked for none and shows it as not readable.
  for (json *controls : {&served, &listed}) {
    if (controls->contains("ae-lock")) {
      (*controls)["ae-lock"].erase("value");
      (*controls)["ae-lock"].erase("readable");
    }
  }
  EXPECT_EQ(served, listed);
  EXPECT_EQ(server.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Api, SameAsCtl, ::testing::ValuesIn(kSameAsCtl), tarqen_test::CaseName());

struct SetCase {
  const char *name;
  const char *body;
  std::vector<std::string> writes;
  const char *answer;
};

std::ostream &operator<<(std::ostream &os, const SetCase &c) { return os << c.name; }

const SetCase kSets[] = {
    {"number", R"({"brightness": -10})", {"ctrl 21 01 0200 0300 2 f6ff 2"}, R"({"brightness": -10})"},
    {"number_as_text", R"({"contrast": "75"})", {"ctrl 21 01 0300 0300 2 4b00 2"}, R"({"contrast": 75})"},
    {"switch", R"({"auto-white-balance": false})", {"ctrl 21 01 0b00 0300 1 00 1"}, R"({"auto-white-balance": false})"},
    // The lock cannot be read back: the answer is what was sent, as tarqen_cam_ctl's.
    {"switch_as_text",
     R"({"ae-lock": "on"})",
     {"ctrl 21 01 0800 0100 8 ff05000000000000 8"},
     R"({"ae-lock": {"sent": true, "readable": false}})"},
    {"power_line", R"({"power-line": "off"})", {"ctrl 21 01 0500 0300 1 00 1"}, R"({"power-line": "off"})"},
    {"several_in_order",
     R"({"brightness": 64, "exposure": 1, "focus-position": 1023})",
     {"ctrl 21 01 0200 0300 2 4000 2", "ctrl 21 01 0e00 0600 16 02010000000000000000000000000000 16",
      "ctrl 21 01 0800 0200 1 00 1", "ctrl 21 01 0600 0200 2 ff03 2"},
     R"({"brightness": 64, "exposure": 1, "focus-position": 1023})"},
};

class Sets : public ::testing::TestWithParam<SetCase> {};

// Catches a value encoded wrongly on the wire, controls set out of order or not at all, and an
// answer that is not the value the camera reports afterwards.
TEST_P(Sets, ReachTheCameraAndAnswerItsValues) {
  Server server({}, {});
  ASSERT_TRUE(wait_for_pictures(server));
  const Response answer = request(server.port(), "POST", "/api/controls", GetParam().body);
  ASSERT_EQ(answer.status, 200) << answer.body;
  EXPECT_EQ(json::parse(answer.body), json::parse(GetParam().answer));
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(control_writes(server.transcript()), GetParam().writes);
}

INSTANTIATE_TEST_SUITE_P(Api, Sets, ::testing::ValuesIn(kSets), tarqen_test::CaseName());

// ---- Bad input: a clear refusal, nothing sent to the camera, the server still serving ----

struct BadCase {
  const char *name;
  // Sent as it is on one connection; "{port}" stands for the server's port.
  std::string raw;
  int status;
  const char *says;
};

std::ostream &operator<<(std::ostream &os, const BadCase &c) { return os << c.name; }

std::string post(const std::string &target, const std::string &body, const std::string &type = "application/json") {
  return "POST " + target + " HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string get(const std::string &target, const std::string &extra = {}) {
  return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n" + extra + "\r\n";
}

const BadCase kBadInput[] = {
    {"request_line_garbage", "GARBAGE\r\n\r\n", 400, ""},
    {"no_http_version", "GET /\r\n\r\n", 400, ""},
    {"header_without_colon", "GET / HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", 400, ""},
    {"headers_too_large", get("/", "X-Filler: " + std::string(20000, 'a') + "\r\n"), 400, "Bad Request"},
    {"body_too_large", post("/api/controls", "{\"brightness\": " + std::string(20000, '1') + "}"), 413, ""},
    {"unknown_path", get("/etc/passwd"), 404, "not found"},
    {"path_up_and_out", get("/../../etc/passwd"), 404, "not found"},
    {"unknown_action", get("/?action=shell"), 404, "unknown action"},
    {"unknown_api", get("/api/nothing"), 404, "not found"},
    {"unknown_control_read", get("/api/controls/volume"), 404, "unknown control 'volume'"},
    {"method_not_served", "DELETE /api/controls HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 501, ""},
    {"post_to_the_stream", post("/stream", "{}"), 405, "method not allowed"},
    {"get_focus", get("/api/focus"), 405, "method not allowed"},
    {"not_json", post("/api/controls", "brightness=10"), 400, "must be a JSON object"},
    {"json_not_an_object", post("/api/controls", "[10]"), 400, "must be a JSON object"},
    {"empty_object", post("/api/controls", "{}"), 400, "must be a JSON object"},
    {"json_cut_short", post("/api/controls", "{\"brightness\": 1"), 400, "must be a JSON object"},
    {"form_instead_of_json", post("/api/controls", "{\"brightness\": 1}", "application/x-www-form-urlencoded"), 415,
     "Content-Type: application/json"},
    {"unknown_control", post("/api/controls", R"({"volume": 3})"), 400, "unknown control 'volume'"},
    {"number_too_high", post("/api/controls", R"({"brightness": 65})"), 400, "brightness: 65 is outside -64..64"},
    {"number_too_low", post("/api/controls", R"({"white-balance": 2799})"), 400, "white-balance: 2799 is outside"},
    {"beyond_32_bits", post("/api/controls", R"({"brightness": 99999999999})"), 400, "is out of range"},
    {"fraction", post("/api/controls", R"({"brightness": 1.5})"), 400, "1.5 is not a whole number"},
    {"boolean_for_a_number", post("/api/controls", R"({"brightness": true})"), 400, "true is not a number"},
    {"text_for_a_number", post("/api/controls", R"({"brightness": "bright"})"), 400, "'bright' is not a number"},
    {"array_for_a_number", post("/api/controls", R"({"gamma": [200]})"), 400, "[200] is not a number"},
    {"number_for_a_switch", post("/api/controls", R"({"ae-lock": 2})"), 400, "2 is not on or off"},
    {"unknown_power_line_mode", post("/api/controls", R"({"power-line": "60hz"})"), 400, "is not a power-line mode"},
    // JSON leaves a name given twice to the reader; which value was meant is not known.
    {"control_given_twice", post("/api/controls", R"({"brightness": 5, "contrast": 3, "brightness": 6})"), 400,
     "brightness is given twice"},
    // One bad value stops the good one before it: nothing is set.
    {"good_then_bad", post("/api/controls", R"({"brightness": 5, "contrast": 101})"), 400, "contrast: 101 is outside"},
    {"other_site_page",
     "POST /api/controls HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nOrigin: http://evil.example\r\nConnection: "
     "close\r\nContent-Type: application/json\r\nContent-Length: 17\r\n\r\n{\"brightness\": 9}",
     403, "requests from http://evil.example may not change the camera"},
    // A site that points its own name at 127.0.0.1: its page's requests come with its name.
    {"rebound_name",
     "POST /api/controls HTTP/1.1\r\nHost: rebound.example:{port}\r\nOrigin: http://rebound.example:{port}\r\n"
     "Connection: close\r\nContent-Type: application/json\r\nContent-Length: 17\r\n\r\n{\"brightness\": 9}",
     403, "changes are taken only for localhost or a loopback address"},
    {"no_host", "POST /api/focus HTTP/1.0\r\nContent-Length: 0\r\n\r\n", 403, "only for localhost"},
    // The name inside the brackets is the loopback's; the name as a whole is another site's.
    {"bracketed_loopback_prefix",
     "POST /api/focus HTTP/1.1\r\nHost: [::1].evil.example\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", 403,
     "only for localhost"},
    {"bracketed_loopback_suffix",
     "POST /api/focus HTTP/1.1\r\nHost: [::1]evil:80\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", 403,
     "only for localhost"},
    {"other_site_focus",
     "POST /api/focus HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nOrigin: http://evil.example\r\nConnection: "
     "close\r\nContent-Length: 0\r\n\r\n",
     403, "may not change the camera"},
};

class BadInput : public ::testing::TestWithParam<BadCase> {};

// Catches a request that crashes or stalls the server, one that reaches the camera although it
// was refused (a value checked after some were sent, a range not checked), a refusal without a
// reason, and a path that reads something from the file system.
TEST_P(BadInput, RefusedClearlyAndNothingSent) {
  Server server({}, {});
  ASSERT_TRUE(wait_for_pictures(server));
  std::string raw = GetParam().raw;
  for (std::size_t at; (at = raw.find("{port}")) != std::string::npos;)
    raw.replace(at, 6, std::to_string(server.port()));
  const Response answer = round_trip(server.port(), raw);
  EXPECT_EQ(answer.status, GetParam().status) << answer.head << "\n" << answer.body;
  EXPECT_TRUE(contains(answer.body, GetParam().says)) << answer.body;
  EXPECT_FALSE(contains(answer.body, "root:")) << answer.body;
  EXPECT_EQ(request(server.port(), "GET", "/api/status").status, 200);
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(control_writes(server.transcript()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Requests, BadInput, ::testing::ValuesIn(kBadInput), tarqen_test::CaseName());

// ---- Who may change the camera ----

struct AccessCase {
  const char *name;
  std::vector<std::string> args;
  // The Authorization header sent, if any.
  const char *authorization;
  int status;
  const char *start_line;
};

std::ostream &operator<<(std::ostream &os, const AccessCase &c) { return os << c.name; }

// The password file holds "admin:s3cret pass"; base64 of it is YWRtaW46czNjcmV0IHBhc3M=.
const AccessCase kAccess[] = {
    {"loopback_without_password", {}, nullptr, 200, "controls can be changed by anyone who reaches the loopback"},
    {"beyond_loopback_read_only", {"--listen", "0.0.0.0:0"}, nullptr, 403, "read-only: changing a control beyond"},
    {"password_missing", {"--auth", "{dir}/password"}, nullptr, 401, "needs the password given with --auth"},
    {"password_wrong", {"--auth", "{dir}/password"}, "Basic YWRtaW46czNjcmV0IHBhc3N4", 401, "needs the password"},
    {"password_prefix_only", {"--auth", "{dir}/password"}, "Basic YWRtaW46czNjcmV0", 401, "needs the password"},
    {"wrong_scheme", {"--auth", "{dir}/password"}, "Bearer YWRtaW46czNjcmV0IHBhc3M=", 401, "needs the password"},
    {"password_right", {"--auth", "{dir}/password"}, "Basic YWRtaW46czNjcmV0IHBhc3M=", 200, "needs the password"},
    {"password_right_beyond_loopback",
     {"--listen", "0.0.0.0:0", "--auth", "{dir}/password"},
     "basic YWRtaW46czNjcmV0IHBhc3M=",
     200,
     "needs the password"},
};

class Access : public ::testing::TestWithParam<AccessCase> {};

// Catches a control changed without the password where one is needed, a right password
// refused, a server beyond the loopback that anyone can steer, and a start that does not say
// which of these holds.
TEST_P(Access, ChangesNeedWhatTheListenerAsks) {
  tarqen_test::ScratchDir dir;
  std::vector<std::string> args = GetParam().args;
  for (std::string &arg : args) {
    if (arg.rfind("{dir}", 0) == 0) arg = dir.path() + arg.substr(5);
  }
  {
    std::ofstream password(dir.path() + "/password");
    password << "admin:s3cret pass\n";
  }
  chmod((dir.path() + "/password").c_str(), 0600);
  Server server(args, {});
  EXPECT_TRUE(contains(server.child().out(), GetParam().start_line)) << server.child().out();
  ASSERT_TRUE(wait_for_pictures(server));
  std::vector<std::string> headers;
  if (GetParam().authorization != nullptr) headers.push_back(std::string("Authorization: ") + GetParam().authorization);
  const Response answer = request(server.port(), "POST", "/api/controls", R"({"brightness": 9})", headers);
  EXPECT_EQ(answer.status, GetParam().status) << answer.body;
  if (answer.status == 401) {
    EXPECT_EQ(answer.header("WWW-Authenticate"), R"(Basic realm="tarqen_cam_stream", charset="UTF-8")");
  }
  // Reading needs nothing.
  EXPECT_EQ(request(server.port(), "GET", "/api/controls/brightness").status, 200);
  EXPECT_EQ(server.stop(), 0);
  const std::vector<std::string> expected =
      GetParam().status == 200 ? std::vector<std::string>{"ctrl 21 01 0200 0300 2 0900 2"} : std::vector<std::string>{};
  EXPECT_EQ(control_writes(server.transcript()), expected);
}

INSTANTIATE_TEST_SUITE_P(Listeners, Access, ::testing::ValuesIn(kAccess), tarqen_test::CaseName());

struct OriginCase {
  const char *name;
  std::vector<std::string> args;
  const char *origin;
  // The Access-Control-Allow-Origin answered, empty for none.
  const char *allowed;
  int set_status;
};

std::ostream &operator<<(std::ostream &os, const OriginCase &c) { return os << c.name; }

const OriginCase kOrigins[] = {
    {"none_by_default", {}, "http://dashboard.example", "", 403},
    {"named_origin",
     {"--allow-origin", "http://dashboard.example"},
     "http://dashboard.example",
     "http://dashboard.example",
     200},
    {"another_origin",
     {"--allow-origin", "http://dashboard.example"},
     "http://evil.example",
     "http://dashboard.example",
     403},
};

class Origins : public ::testing::TestWithParam<OriginCase> {};

// Catches another site's page reading the camera's interface or changing the camera without being
// named, and a named dashboard refused (its preflight unanswered, its requests not allowed).
TEST_P(Origins, OnlyTheNamedOriginMayUseTheInterface) {
  Server server(GetParam().args, {});
  ASSERT_TRUE(wait_for_pictures(server));
  const std::string origin = std::string("Origin: ") + GetParam().origin;
  EXPECT_EQ(request(server.port(), "GET", "/api/status", {}, {origin}).header("Access-Control-Allow-Origin"),
            GetParam().allowed);
  const Response preflight =
      request(server.port(), "OPTIONS", "/api/controls", {},
              {origin, "Access-Control-Request-Method: POST", "Access-Control-Request-Headers: content-type"});
  if (std::string(GetParam().allowed).empty()) {
    EXPECT_GE(preflight.status, 400) << preflight.head;
    EXPECT_EQ(preflight.header("Access-Control-Allow-Methods"), "");
  } else {
    EXPECT_EQ(preflight.status, 204) << preflight.head;
    EXPECT_EQ(preflight.header("Access-Control-Allow-Methods"), "GET, POST");
  }
  EXPECT_EQ(request(server.port(), "POST", "/api/controls", R"({"brightness": 2})", {origin}).status,
            GetParam().set_status);
  EXPECT_EQ(server.stop(), 0);
  const std::vector<std::string> expected = GetParam().set_status == 200
                                                ? std::vector<std::string>{"ctrl 21 01 0200 0300 2 0200 2"}
                                                : std::vector<std::string>{};
  EXPECT_EQ(control_writes(server.transcript()), expected);
}

INSTANTIATE_TEST_SUITE_P(Listeners, Origins, ::testing::ValuesIn(kOrigins), tarqen_test::CaseName());

// Catches a password that shows in the process list, and a broken file taken as no password.
TEST(AccessFile, PasswordStaysOutOfTheCommandLineAndBadFilesAreRefused) {
  tarqen_test::ScratchDir dir;
  {
    std::ofstream bad(dir.path() + "/bad");
    bad << "no colon here\n";
  }
  const ToolRun missing = run_tool({STREAM_PROGRAM, "--auth", dir.path() + "/none"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_TRUE(contains(missing.err, "tarqen_cam_stream: --auth: cannot read " + dir.path() + "/none")) << missing.err;
  const ToolRun malformed = run_tool({STREAM_PROGRAM, "--auth", dir.path() + "/bad"});
  EXPECT_EQ(malformed.status, 2);
  EXPECT_TRUE(contains(malformed.err, "is not USER:PASSWORD")) << malformed.err;
}

// ---- Many clients, slow clients, bad clients ----

// ThreadSanitizer keeps four bytes of shadow for each byte the server touches, so a bound on its
// resident memory is four times as wide there.
#if defined(__SANITIZE_THREAD__)
constexpr long kShadowFactor = 4;
#else
constexpr long kShadowFactor = 1;
#endif

// For a test of the server's memory: AddressSanitizer keeps freed blocks in quarantine (256 MiB by
// default), which would show as growth; without the quarantine the resident memory is what the
// server holds. Other builds ignore the variable.
std::string without_quarantine() {
  const char *options = std::getenv("ASAN_OPTIONS");
  return std::string("ASAN_OPTIONS=") + (options != nullptr ? std::string(options) + ":" : "") +
         "quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
}

// Catches a client limit that is not kept, a refusal that does not say why, and a place freed by
// a client that left but never given to the next one.
TEST(Clients, LimitRefusesClearlyAndFreesPlaces) {
  Server server({"--max-clients", "2"}, {});
  ASSERT_TRUE(wait_for_pictures(server));
  auto first = open_stream(server.port());
  auto second = open_stream(server.port(), "/api/events");
  ASSERT_TRUE(first->read_until([](const std::string &d) { return parts_in(d) >= 1; }));
  ASSERT_TRUE(second->read_until([](const std::string &d) { return contains(d, "event: camera"); }));
  const Response refused = parse_response([&] {
    auto third = open_stream(server.port());
    third->read_to_end();
    return third->received();
  }());
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("Retry-After"), "5");
  EXPECT_TRUE(contains(refused.body, "too many clients: 2 streams and event streams are open")) << refused.body;
  first.reset();
  EXPECT_TRUE(tarqen_test::wait_until([&] { return status_of(server)["clients"] == 1; }));
  auto next = open_stream(server.port());
  EXPECT_TRUE(next->read_until([](const std::string &d) { return parts_in(d) >= 2; }));
  EXPECT_EQ(server.stop(), 0);
}

// Catches a slow client holding back the others or the camera, and memory that grows with what a
// client leaves unread: each stalled client may hold one picture, never a queue of them. Stalled
// clients are dropped in the end, so their places come free.
TEST(Clients, StalledReadersHoldBackNothing) {
  Server server({"--max-clients", "40"}, {without_quarantine()});
  ASSERT_TRUE(wait_for_pictures(server));
  constexpr int kStalled = 30;
  std::vector<std::unique_ptr<Connection>> stalled;
  for (int i = 0; i < kStalled; ++i) {
    auto connection = std::make_unique<Connection>(server.port());
    const int small = 4096;
    setsockopt(connection->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    connection->send("GET /stream HTTP/1.0\r\n\r\n");
    stalled.push_back(std::move(connection));
  }
  ASSERT_TRUE(tarqen_test::wait_until([&] { return status_of(server)["clients"] == kStalled; }));
  const long before = resident_kib(server.pid());
  // 150 pictures take five seconds at the camera's rate; a stalled client that queued them all
  // would hold 150 of them.
  auto reader = open_stream(server.port());
  EXPECT_TRUE(reader->read_until([](const std::string &d) { return parts_in(d) >= 150; }));
  const long after = resident_kib(server.pid());
  EXPECT_LT(after - before, 16 * 1024 * kShadowFactor)
      << "resident memory grew from " << before << " KiB to " << after << " KiB";
  // The reader is the one left.
  EXPECT_TRUE(tarqen_test::wait_until([&] { return status_of(server)["clients"] == 1; }));
  EXPECT_EQ(server.stop(), 0);
}

// Catches a server that leaks what each connection held, or stops answering once many came and
// went (descriptors, half-read requests, streams cut off mid-picture).
TEST(Clients, ThousandConnectionsOpenedAndDropped) {
  Server server({"--max-clients", "200"}, {without_quarantine()});
  ASSERT_TRUE(wait_for_pictures(server));
  const long before = resident_kib(server.pid());
  for (int round = 0; round < 10; ++round) {
    std::vector<std::unique_ptr<Connection>> batch;
    for (int i = 0; i < 100; ++i) {
      batch.push_back(std::make_unique<Connection>(server.port()));
      switch (i % 4) {
        case 0: break;  // says nothing
        case 1:
          batch.back()->send("GET /api/sta");  // half a request line
          break;
        case 2:
          batch.back()->send("GET /stream HTTP/1.0\r\n\r\n");  // a stream, dropped mid-picture
          break;
        default: batch.back()->send("GET /api/events HTTP/1.1\r\nHost: x\r\n\r\n"); break;
      }
    }
    batch[2]->read_until([](const std::string &d) { return d.size() > 1000; });
  }
  EXPECT_TRUE(tarqen_test::wait_until([&] { return status_of(server)["clients"] == 0; }));
  const long after = resident_kib(server.pid());
  EXPECT_LT(after - before, 8 * 1024 * kShadowFactor)
      << "resident memory grew from " << before << " KiB to " << after << " KiB";
  auto watcher = open_stream(server.port());
  EXPECT_TRUE(watcher->read_until([](const std::string &d) { return parts_in(d) >= 3; }));
  EXPECT_EQ(server.stop(), 0);
}

// Catches a server that waits for a client's headers at the expense of the others, or for ever.
TEST(Clients, SlowHeadersHoldNobodyUpAndAreCutOff) {
  Server server({}, {});
  ASSERT_TRUE(wait_for_pictures(server));
  Connection slow(server.port());
  slow.send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ");
  auto watcher = open_stream(server.port());
  EXPECT_TRUE(watcher->read_until([](const std::string &d) { return parts_in(d) >= 10; }));
  EXPECT_EQ(request(server.port(), "GET", "/api/status").status, 200);
  EXPECT_TRUE(slow.read_to_end());
  EXPECT_FALSE(contains(slow.received(), "\"connected\"")) << "the unfinished request was answered";
  EXPECT_EQ(server.stop(), 0);
}

// ---- Status events and the focus trigger ----

// Catches events that do not reach an event stream, reach it out of order or under the library's
// names, a page opened later that does not learn the current state, and a focus trigger that does
// not reach the camera.
TEST(Events, StatusEventsAndFocusArrive) {
  Server server({}, {std::string("TARQEN_VCAM_STATUS=") + kIdle + "," + kBrighter});
  ASSERT_TRUE(wait_for_pictures(server));
  auto events = open_stream(server.port(), "/api/events");
  // The second report's events come in the cache's order, white balance last.
  ASSERT_TRUE(events->read_until([](const std::string &d) {
    return contains(d, R"({"name":"exposure","value":9})") && contains(d, R"({"name":"white-balance","value":5400})");
  }));
  const std::string &seen = events->received();
  EXPECT_TRUE(contains(seen, "Content-Type: text/event-stream")) << seen;
  EXPECT_TRUE(contains(seen, "event: camera\ndata: {\"connected\":true}\n\n")) << seen;
  EXPECT_TRUE(contains(seen, "event: status\ndata: {\"name\":\"white-balance\",\"value\":5400}\n\n")) << seen;

  // A later client learns the state the first saw.
  auto later = open_stream(server.port(), "/api/events");
  EXPECT_TRUE(later->read_until([](const std::string &d) {
    return contains(d, R"({"name":"exposure","value":9})") && contains(d, R"({"name":"focus-status","value":1})");
  }));

  const Response focus = request(server.port(), "POST", "/api/focus");
  EXPECT_EQ(focus.status, 202) << focus.body;
  EXPECT_EQ(server.stop(), 0);
  EXPECT_EQ(control_writes(server.transcript()), std::vector<std::string>{"ctrl 21 01 0800 0100 8 0102000000000000 8"});
}

// ---- The camera leaving and coming back ----

// Catches clients cut off when the camera leaves, a stream that stays dead after it returns, and
// a loss or return that the page and scripts are not told of.
TEST(CameraGone, ClientsStayAndPicturesFlowAgainAfterTheReturn) {
  Server server({}, {"TARQEN_VCAM_FAIL=unplug=2,return=1,cycles=1"});
  auto events = open_stream(server.port(), "/api/events");
  auto watcher = open_stream(server.port());
  // The connection's events in order, from the state the server had when the client came.
  auto states = [](const std::string &d) {
    std::string seen;
    for (std::size_t at = 0; (at = d.find("{\"connected\":", at)) != std::string::npos; ++at) {
      seen += d.compare(at + 13, 4, "true") == 0 ? 'T' : 'F';
    }
    return seen;
  };
  ASSERT_TRUE(events->read_until([&](const std::string &d) { return contains(states(d), "TF"); }))
      << events->received();
  const std::size_t before_return = parts_in(watcher->received());
  ASSERT_TRUE(events->read_until([&](const std::string &d) { return contains(states(d), "TFT"); }))
      << events->received();
  EXPECT_TRUE(watcher->read_until([&](const std::string &d) { return parts_in(d) >= before_return + 10; }));
  EXPECT_FALSE(watcher->closed());
  EXPECT_EQ(status_of(server)["connected"], true);
  EXPECT_EQ(request(server.port(), "GET", "/snapshot").status, 200);
  EXPECT_EQ(server.stop(), 0);
  const std::vector<std::string> lines = server.transcript();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "unplug"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "replug"), 1);
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(), [](const std::string &l) { return l.rfind("stream start", 0) == 0; }),
      2);
}

struct AbsentCase {
  const char *name;
  const char *method;
  const char *target;
  const char *body;
};

std::ostream &operator<<(std::ostream &os, const AbsentCase &c) { return os << c.name; }

const AbsentCase kAbsent[] = {
    {"snapshot", "GET", "/snapshot", ""},
    {"controls", "GET", "/api/controls", ""},
    {"one_control", "GET", "/api/controls/brightness", ""},
    {"set", "POST", "/api/controls", R"({"brightness": 1})"},
    {"firmware", "GET", "/api/firmware", ""},
    {"focus", "POST", "/api/focus", ""},
};

class CameraAbsent : public ::testing::TestWithParam<AbsentCase> {};

// Catches a server that does not start without its camera, or that answers for a camera it does
// not have.
TEST_P(CameraAbsent, ServesAndSaysTheCameraIsNotConnected) {
  Server server({}, {"TARQEN_VCAM_PRESENT=0"});
  const Response answer = request(server.port(), GetParam().method, GetParam().target, GetParam().body);
  EXPECT_EQ(answer.status, 503);
  EXPECT_TRUE(contains(answer.body, "the camera is not connected")) << answer.body;
  EXPECT_EQ(status_of(server)["connected"], false);
  EXPECT_EQ(request(server.port(), "GET", "/").status, 200);
  EXPECT_EQ(server.stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Requests, CameraAbsent, ::testing::ValuesIn(kAbsent), tarqen_test::CaseName());

// ---- The camera given back ----

class Signals : public ::testing::TestWithParam<int> {};

// Catches a signal that ends the server without stopping the stream and closing the camera, or
// that leaves its clients hanging.
TEST_P(Signals, GiveTheCameraBackWhileClientsWatch) {
  Server server({}, {});
  ASSERT_TRUE(wait_for_pictures(server));
  auto watcher = open_stream(server.port());
  auto events = open_stream(server.port(), "/api/events");
  ASSERT_TRUE(watcher->read_until([](const std::string &d) { return parts_in(d) >= 2; }));
  EXPECT_EQ(server.stop(GetParam()), 0);
  EXPECT_TRUE(watcher->read_to_end());
  EXPECT_TRUE(events->read_to_end());
  const std::vector<std::string> lines = server.transcript();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "close");
}

// SIGHUP: the terminal or ssh session the server was started from closed.
INSTANTIATE_TEST_SUITE_P(Interrupts, Signals, ::testing::Values(SIGINT, SIGTERM, SIGHUP), [](const auto &info) {
  return std::string(info.param == SIGINT ? "SIGINT" : info.param == SIGTERM ? "SIGTERM" : "SIGHUP");
});

// ---- Standard error ----

class Verbose : public ::testing::TestWithParam<bool> {};

// Catches a server that streams well and still writes the library's stream control block on
// standard error (a service's journal would get it at each connection), and --verbose that does
// not show it among the progress lines, after the camera was opened and before the stream ran.
TEST_P(Verbose, StreamControlBlockOnlyWithVerbose) {
  const bool verbose = GetParam();
  Server server(verbose ? std::vector<std::string>{"--verbose"} : std::vector<std::string>{}, {});
  ASSERT_TRUE(wait_for_pictures(server));
  EXPECT_EQ(server.stop(SIGTERM), 0);
  const std::vector<std::string> err = tarqen_test::lines_of(server.child().err());
  if (!verbose) {
    EXPECT_EQ(err, std::vector<std::string>{tarqen_test::kClaimAgainLine});
    return;
  }
  const auto opened = std::find(err.begin(), err.end(), "Device opened");
  ASSERT_GE(err.end() - opened, 15) << server.child().err();
  EXPECT_EQ(opened[1].rfind("bmHint: ", 0), 0u) << opened[1];
  EXPECT_EQ(opened[12].rfind("bInterfaceNumber: ", 0), 0u) << opened[12];
  EXPECT_EQ(opened[13], tarqen_test::kClaimAgainLine);
  EXPECT_EQ(opened[14], "Streaming...");
}

INSTANTIATE_TEST_SUITE_P(Server, Verbose, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? std::string("On") : std::string("Off"); });

// ---- The command line ----

// Catches a help text that leaves out the URLs, the service or the password rules, and a version
// that is not the library's.
TEST(CommandLine, HelpAndVersion) {
  const ToolRun help = run_tool({STREAM_PROGRAM, "--help"});
  EXPECT_EQ(help.status, 0);
  for (const char *part : {"/?action=stream", "/?action=snapshot", "/api/controls", "--listen", "--auth FILE",
                           "systemctl enable --now tarqen-cam-stream", "127.0.0.1:8080"}) {
    EXPECT_TRUE(contains(help.out, part)) << part;
  }
  const ToolRun version = run_tool({STREAM_PROGRAM, "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "tarqen_cam_stream " TARQEN_VERSION "\n");
}

struct UsageCase {
  const char *name;
  std::vector<std::string> args;
  const char *says;
};

std::ostream &operator<<(std::ostream &os, const UsageCase &c) { return os << c.name; }

const UsageCase kUsage[] = {
    {"listen_without_port", {"--listen", "127.0.0.1"}, "--listen: '127.0.0.1' is not ADDRESS:PORT"},
    {"listen_name", {"--listen", "localhost:8080"}, "is not a numeric IPv4 or IPv6 address"},
    {"listen_port_too_big", {"--listen", "127.0.0.1:70000"}, "is not a port (0 to 65535)"},
    {"size_garbled", {"--size", "big"}, "--size: 'big' is not WIDTHxHEIGHT"},
    {"fps_zero", {"--fps", "0"}, "--fps"},
    {"clients_zero", {"--max-clients", "0"}, "--max-clients"},
    {"unknown_option", {"--port", "80"}, "--port"},
    {"device_garbled", {"--device", "colour:red"}, "tarqen_cam_stream: --device 'colour:red' is not a device choice"},
    // It goes into every answer's headers: a line break would add headers of the caller's own.
    {"origin_with_line_break", {"--allow-origin", "http://a.example\r\nSet-Cookie: x=1"}, "--allow-origin"},
};

class Usage : public ::testing::TestWithParam<UsageCase> {};

// Catches bad options taken silently (the server would listen somewhere else than asked).
TEST_P(Usage, RefusedWithStatusTwo) {
  std::vector<std::string> argv = {STREAM_PROGRAM};
  argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
  const ToolRun r = run_tool(argv);
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(contains(r.err, GetParam().says)) << r.err;
  EXPECT_FALSE(contains(r.out, "serving")) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Options, Usage, ::testing::ValuesIn(kUsage), tarqen_test::CaseName());

}  // namespace
}  // namespace tarqen_stream_test
