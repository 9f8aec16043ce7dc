// tarqen_cam_stream as a board in the field meets it: the camera away for longer than players and
// recorders wait in silence, a camera that stops answering a control request, password guessing,
// the ways it is started (a unix socket for a proxy, systemd's sockets), and the headers that
// recorders and pages read. Every test checks what a client sees.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "deadline.h"
#include "pictures.h"
#include "scratch_dir.h"
#include "support.h"
#include "text.h"

namespace tarqen_stream_test {
namespace {

using nlohmann::json;
using tarqen_test::ChildProcess;
using tarqen_test::kDeadline;
using Clock = std::chrono::steady_clock;

constexpr int kWidth = 1024, kHeight = 768;

double wall_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// X-Timestamp as both field servers send it: seconds since the epoch with six decimals. Checked by
// hand: GCC 12's <regex> trips -Wmaybe-uninitialized in the sanitizer builds. A part is checked when
// the test reaches it, which on a loaded sanitizer build can be many seconds after its capture, so
// the bound is the suite's deadline: that still tells the epoch from a monotonic clock or a frame
// counter, and no stamp may lie in the future.
bool timestamp_near_now(const std::string &value) {
  const std::size_t dot = value.find('.');
  const auto all_digits = [](const std::string &text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isdigit(c); });
  };
  return dot != std::string::npos && value.size() - dot - 1 == 6 && all_digits(value.substr(0, dot)) &&
         all_digits(value.substr(dot + 1)) && std::stod(value) <= wall_seconds() + 1 &&
         std::stod(value) > wall_seconds() - std::chrono::duration<double>(tarqen_test::kDeadline).count();
}

std::size_t count_of(const std::string &text, const std::string &part) {
  std::size_t count = 0;
  for (std::size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++count;
  return count;
}

// ---- The camera away ----

// Catches a stream that goes silent while the camera is away (GStreamer's souphttpsrc gives up
// after 15 s without data, aiohttp's readers time out), parts not marked as the camera's absence,
// a no-signal picture at another size than the stream's, and a stream that does not go back to the
// camera's pictures once it returns. One absence of 20 s serves both clients.
TEST(CameraAway, PartsKeepComingAndGstreamerRidesThrough) {
  Server server({}, {"TARQEN_VCAM_FAIL=unplug=2,return=20,cycles=1"});
  ASSERT_TRUE(wait_for_pictures(server));
  ChildProcess gst({GST_LAUNCH, "-v", "souphttpsrc", "location=" + url(server, "/stream"), "!", "multipartdemux", "!",
                    "jpegdec", "!", "fakesink", "silent=false", "sync=false"},
                   tarqen_test::environment_without({}, {}));
  const auto decoded = [&] { return count_of(gst.out(), "last-message = chain"); };
  ASSERT_TRUE(tarqen_test::wait_until([&] { return decoded() > 0; })) << gst.err();
  // Read from now on, so that each part's time can be held against the clock as it comes.
  auto reader = open_stream(server.port());

  std::size_t offset = 0, away = 0, back = 0;
  double longest_gap = 0;
  Clock::time_point last = Clock::now();
  std::size_t decoded_at_return = 0;
  const Clock::time_point deadline = Clock::now() + kDeadline;
  while (back < 30) {
    ASSERT_LT(Clock::now(), deadline) << away << " parts without the camera, " << back << " after";
    // Every part, the camera's or the no-signal one, must come within 2 s of the one before.
    ASSERT_TRUE(reader->read_until([&](const std::string &d) { return next_part(d, offset) != std::string::npos; }, 3s))
        << "no part for 3 s, after " << away << " parts without the camera";
    const Clock::time_point now = Clock::now();
    // Only the parts that came since the last read are looked at: the test keeps up with them.
    const std::string &data = reader->received();
    for (std::size_t end; (end = next_part(data, offset)) != std::string::npos; offset = end) {
      const Part part = parts_of(data.substr(offset, end - offset)).front();
      const bool online = part.header("X-Camera-Online") == "true";
      ASSERT_TRUE(online || part.header("X-Camera-Online") == "false") << part.head;
      EXPECT_TRUE(timestamp_near_now(part.header("X-Timestamp"))) << part.head;
      if (!online) {
        if (away++ == 0) {
          const tarqen_test::Picture picture = tarqen_test::decode_jpeg(part.body);
          EXPECT_EQ(picture.width, kWidth);
          EXPECT_EQ(picture.height, kHeight);
        }
      } else if (away > 0) {
        if (back++ == 0) {
          decoded_at_return = decoded();
          const tarqen_test::Picture picture = tarqen_test::decode_jpeg(part.body);
          EXPECT_EQ(tarqen_test::check_bars_bgr(picture.bgr.data(), picture.width, picture.height, picture.step(), 40),
                    "");
        }
      }
    }
    // The gaps that count are those of the absence; the camera's own parts come 30 a second.
    if (away > 1 && back == 0) {
      longest_gap = std::max(longest_gap, std::chrono::duration<double>(now - last).count());
    }
    last = now;
  }
  // 20 s away at one part a second or more.
  EXPECT_GE(away, 15u);
  EXPECT_LE(longest_gap, 2.0);
  // GStreamer's pipeline is still there and decodes the camera's pictures again.
  EXPECT_TRUE(tarqen_test::wait_until([&] { return decoded() >= decoded_at_return + 30; }))
      << gst.out().substr(gst.out().size() > 2000 ? gst.out().size() - 2000 : 0) << gst.err();
  EXPECT_FALSE(gst.wait_exit(0ms).has_value()) << gst.err();
  EXPECT_EQ(status_of(server)["connected"], true);
  EXPECT_EQ(server.stop(), 0);
}

// Catches a snapshot asked while the camera is away answered without telling a dashboard when
// to try again.
TEST(CameraAway, SnapshotSaysWhenToTryAgain) {
  Server server({}, {"TARQEN_VCAM_PRESENT=0"});
  const Response answer = request(server.port(), "GET", "/snapshot");
  EXPECT_EQ(answer.status, 503);
  EXPECT_FALSE(answer.header("Retry-After").empty()) << answer.head;
  EXPECT_EQ(server.stop(), 0);
}

// ---- A camera another program holds ----

// Catches a busy camera taken as a reason to stop (the server then served "connected": false for
// ever), at the start and when the camera returns to find another program holding it: with
// reconnecting on, the server waits for it as for an absent camera, and streams once it is free.
// The holder watches until interrupted, so that the camera is certainly held while the server says
// it waits for it, however slowly either program runs.
TEST(BusyCamera, WaitedForAtTheStartAndAtItsReturn) {
  tarqen_test::ScratchDir dir;
  const std::vector<std::string> shared = {"TARQEN_VCAM_CAMERAS=VC0001", "TARQEN_VCAM_LOCK_DIR=" + dir.path()};
  const std::string holder_log = dir.path() + "/holder";
  auto hold = [&] {
    std::vector<std::string> env = shared;
    env.push_back("TARQEN_VCAM_LOG=" + holder_log);
    std::remove(holder_log.c_str());
    auto holder = std::make_unique<ChildProcess>(std::vector<std::string>{CTL_PROGRAM, "watch"},
                                                 tarqen_test::environment_without({}, env));
    EXPECT_TRUE(tarqen_test::wait_for_file(
        holder_log, [](const std::string &log) { return contains(log, "stream start") || contains(log, "ctrl"); },
        kDeadline));
    return holder;
  };
  auto waits_for_the_holder = [](Server &server) {
    return server.child().wait_err(
        [](const std::string &err) { return contains(err, "Waiting for the camera (in use by another program)"); },
        kDeadline);
  };
  auto release = [](ChildProcess &holder) {
    holder.send_signal(SIGINT);
    EXPECT_EQ(holder.wait_exit(kDeadline), 0) << holder.err();
  };
  {
    SCOPED_TRACE("held at the start");
    auto holder = hold();
    Server server({"--verbose"}, shared);
    EXPECT_TRUE(waits_for_the_holder(server)) << server.child().err();
    EXPECT_EQ(status_of(server)["connected"], false);
    release(*holder);
    EXPECT_TRUE(wait_for_pictures(server));
    EXPECT_EQ(server.stop(), 0);
  }
  {
    SCOPED_TRACE("held when it returns");
    std::vector<std::string> knobs = shared;
    knobs.push_back("TARQEN_VCAM_FAIL=unplug=2,return=3,cycles=1");
    Server server({"--verbose"}, knobs);
    ASSERT_TRUE(wait_for_pictures(server));
    ASSERT_TRUE(tarqen_test::wait_until([&] { return status_of(server)["connected"] == false; }));
    auto holder = hold();
    EXPECT_TRUE(waits_for_the_holder(server)) << server.child().err();
    EXPECT_EQ(status_of(server)["connected"], false) << "the server took the camera from its holder";
    release(*holder);
    EXPECT_TRUE(wait_for_pictures(server));
    EXPECT_EQ(server.stop(), 0);
  }
}

// ---- Times and heads ----

// Catches parts and snapshots without the capture time that recorders need (ffmpeg, OpenCV and
// mpv otherwise assume 25 pictures a second), a HEAD that does not say how large the snapshot is,
// and a favicon that browsers log as missing.
TEST(Headers, TimestampsSnapshotHeadAndFavicon) {
  Server server({}, {});
  ASSERT_TRUE(wait_for_pictures(server));
  auto reader = open_stream(server.port());
  ASSERT_TRUE(reader->read_until([](const std::string &d) { return parts_in(d) >= 10; }));
  double previous = 0;
  for (const Part &part : parts_of(reader->received())) {
    const std::string stamp = part.header("X-Timestamp");
    ASSERT_TRUE(timestamp_near_now(stamp)) << part.head;
    EXPECT_GT(std::stod(stamp), previous);
    previous = std::stod(stamp);
    EXPECT_EQ(part.header("X-Camera-Online"), "true");
  }

  const Response snapshot = request(server.port(), "GET", "/snapshot");
  ASSERT_EQ(snapshot.status, 200);
  EXPECT_TRUE(timestamp_near_now(snapshot.header("X-Timestamp"))) << snapshot.head;
  const Response head = request(server.port(), "HEAD", "/snapshot");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty()) << head.body.size() << " bytes after the head";
  const std::string length = head.header("Content-Length");
  ASSERT_FALSE(length.empty()) << head.head;
  // The pictures of the bars differ by a few bytes from one to the next.
  EXPECT_NEAR(std::stod(length), static_cast<double>(snapshot.body.size()), snapshot.body.size() / 10.0);
  EXPECT_TRUE(timestamp_near_now(head.header("X-Timestamp"))) << head.head;

  const Response icon = request(server.port(), "GET", "/favicon.ico");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.header("Content-Type").rfind("image/", 0), 0u) << icon.head;
  EXPECT_FALSE(icon.body.empty());
  EXPECT_EQ(server.stop(), 0);
}

// Catches a status without its clients, one that shows what a client sent to authenticate, and
// counts that do not follow what each client got.
TEST(Headers, StatusListsEachClient) {
  tarqen_test::ScratchDir dir;
  std::ofstream(dir.path() + "/password") << "admin:s3cret\n";
  chmod((dir.path() + "/password").c_str(), 0600);
  Server server({"--auth", dir.path() + "/password"}, {});
  ASSERT_TRUE(wait_for_pictures(server));
  auto reader = std::make_unique<Connection>(server.port(), "127.0.0.3");
  reader->send("GET /stream HTTP/1.0\r\nAuthorization: Basic YWRtaW46czNjcmV0\r\n\r\n");
  ASSERT_TRUE(reader->read_until([](const std::string &d) { return parts_in(d) >= 5; }));
  auto events = open_stream(server.port(), "/api/events");
  ASSERT_TRUE(events->read_until([](const std::string &d) { return contains(d, "event: camera"); }));
  const Response answer = request(server.port(), "GET", "/api/status");
  const json status = json::parse(answer.body);
  ASSERT_EQ(status["client-list"].size(), 2u) << answer.body;
  const json &watcher = status["client-list"][0];
  EXPECT_EQ(watcher["address"], "127.0.0.3");
  EXPECT_EQ(watcher["kind"], "stream");
  EXPECT_GE(watcher["pictures-sent"].get<int>(), 5);
  EXPECT_TRUE(watcher.contains("pictures-skipped"));
  EXPECT_TRUE(watcher["since"].is_string());
  EXPECT_EQ(status["client-list"][1]["kind"], "events");
  EXPECT_FALSE(contains(answer.body, "YWRtaW46")) << answer.body;
  EXPECT_FALSE(contains(answer.body, "s3cret")) << answer.body;
  EXPECT_EQ(server.stop(), 0);
}

// ---- A camera that stops answering ----

// Catches a control request that a camera never answers stalling the HTTP loop (every stream and
// event client froze, and quit signals were never acted on), a request that waits for ever
// instead of being answered 504, and a server that can then not be stopped without SIGKILL.
TEST(HungControl, StreamsGoOnTheRequestTimesOutAndTheServerStillEnds) {
  Server server({"--control-timeout", "3"}, {"TARQEN_VCAM_FAIL=controls-hang"});
  ASSERT_TRUE(wait_for_pictures(server));
  auto reader = open_stream(server.port());
  Connection hung(server.port());
  hung.send("GET /api/controls/brightness HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(tarqen_test::wait_for_file(
      server.transcript_path(), [](const std::string &log) { return contains(log, " hang\n"); }, kDeadline));
  const Clock::time_point hang_began = Clock::now();
  // While the camera holds the request: pictures, the status and a snapshot, at once.
  const std::size_t before = parts_in(reader->received());
  EXPECT_TRUE(reader->read_until([&](const std::string &d) { return parts_in(d) >= before + 10; }));
  EXPECT_EQ(request(server.port(), "GET", "/api/status").status, 200);
  EXPECT_EQ(request(server.port(), "GET", "/snapshot").status, 200);
  EXPECT_FALSE(hung.read_until([](const std::string &d) { return !d.empty(); }, 100ms)) << "answered before its time";

  ASSERT_TRUE(hung.read_to_end());
  const Response timed_out = parse_response(hung.received());
  EXPECT_EQ(timed_out.status, 504);
  EXPECT_TRUE(contains(timed_out.body, "the camera did not answer within 3 s")) << timed_out.body;
  EXPECT_GE(Clock::now() - hang_began, 2s);
  // The camera still holds the first; the next waits its own time and gets the same answer, and
  // one whose client left before its time is dropped quietly.
  {
    Connection gone(server.port());
    gone.send("GET /api/firmware HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  EXPECT_EQ(request(server.port(), "POST", "/api/controls", R"({"contrast": 5})").status, 504);
  EXPECT_TRUE(reader->read_until([&](const std::string &d) { return parts_in(d) >= before + 20; }));

  const Clock::time_point asked = Clock::now();
  server.child().send_signal(SIGTERM);
  const std::optional<int> status = server.child().wait_exit(kDeadline);
  ASSERT_TRUE(status.has_value());
  EXPECT_LT(Clock::now() - asked, 4s);
  // The handle stays with the request that never returns; the stream was stopped.
  EXPECT_EQ(*status, 1);
  EXPECT_TRUE(contains(server.child().err(), "a control request the camera never answered")) << server.child().err();
  const std::vector<std::string> lines = server.transcript();
  EXPECT_EQ(
      std::count_if(lines.begin(), lines.end(), [](const std::string &l) { return l.rfind("stream start", 0) == 0; }),
      std::count(lines.begin(), lines.end(), "stream stop"));
  EXPECT_TRUE(reader->read_to_end());
}

// ---- Who may change the camera ----

std::string set_request(const std::string &host, const std::string &origin, const std::string &authorization) {
  const std::string body = R"({"brightness": 4})";
  return "POST /api/controls HTTP/1.1\r\nHost: " + host + "\r\nOrigin: " + origin +
         "\r\nAuthorization: " + authorization +
         "\r\nConnection: close\r\nContent-Type: application/json\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Catches the page's own origin refused behind a TLS proxy (the proxy forwards the name the
// browser used, the page comes as https://NAME), and a foreign https origin let through.
TEST(Origin, OwnOriginUnderHttpsIsTheServersOwn) {
  tarqen_test::ScratchDir dir;
  std::ofstream(dir.path() + "/password") << "admin:s3cret\n";
  chmod((dir.path() + "/password").c_str(), 0600);
  Server server({"--auth", dir.path() + "/password"}, {});
  ASSERT_TRUE(wait_for_pictures(server));
  const std::string right = "Basic YWRtaW46czNjcmV0";
  EXPECT_EQ(round_trip(server.port(), set_request("camera.example", "https://camera.example", right)).status, 200);
  EXPECT_EQ(round_trip(server.port(), set_request("camera.example:8443", "https://camera.example:8443", right)).status,
            200);
  const Response foreign = round_trip(server.port(), set_request("camera.example", "https://evil.example", right));
  EXPECT_EQ(foreign.status, 403);
  EXPECT_TRUE(contains(foreign.body, "requests from https://evil.example may not change the camera")) << foreign.body;
  // Another scheme's prefix is no match.
  EXPECT_EQ(round_trip(server.port(), set_request("camera.example", "ftp://camera.example", right)).status, 403);
  EXPECT_EQ(server.stop(), 0);
}

// Catches an exact loopback name refused once the guard against names that only begin with one
// is in place: with or without a port, in any case.
TEST(Origin, LoopbackNamesCountWithOrWithoutAPort) {
  Server server({}, {});
  ASSERT_TRUE(wait_for_pictures(server));
  const std::string port = std::to_string(server.port());
  for (const std::string &host : {"[::1]:" + port, std::string("[::1]"), "localhost:" + port, std::string("LocalHost"),
                                  "127.0.0.1:" + port, std::string("127.1.2.3")}) {
    const Response focus = round_trip(server.port(), "POST /api/focus HTTP/1.1\r\nHost: " + host +
                                                         "\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(focus.status, 202) << host << ": " << focus.body;
  }
  EXPECT_EQ(server.stop(), 0);
}

Response set_from(int port, const char *source, const std::string &authorization) {
  Connection connection(port, source);
  connection.send(set_request("127.0.0.1", "http://127.0.0.1", authorization));
  connection.read_to_end();
  return parse_response(connection.received());
}

// Catches free password guessing: wrong ones in a row from one address lead to 429 with a
// Retry-After, even for the right password, until the pause has passed; another address is not
// held back; the right password works again afterwards and forgets the wrong ones.
TEST(Passwords, WrongOnesSlowThatAddressDown) {
  tarqen_test::ScratchDir dir;
  std::ofstream(dir.path() + "/password") << "admin:s3cret\n";
  chmod((dir.path() + "/password").c_str(), 0600);
  Server server({"--auth", dir.path() + "/password"}, {});
  ASSERT_TRUE(wait_for_pictures(server));
  const std::string wrong = "Basic YWRtaW46Z3Vlc3M=", right = "Basic YWRtaW46czNjcmV0";
  // The first few cost nothing; the fourth starts a pause of a second.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(set_from(server.port(), "127.0.0.2", wrong).status, 401) << i;
  const Response held = set_from(server.port(), "127.0.0.2", right);
  EXPECT_EQ(held.status, 429);
  EXPECT_EQ(held.header("Retry-After"), "1") << held.head;
  EXPECT_TRUE(contains(held.body, "too many wrong passwords")) << held.body;
  // Another client is not affected.
  EXPECT_EQ(set_from(server.port(), "127.0.0.4", right).status, 200);
  // Reading needs no password and is never held back.
  EXPECT_EQ(request(server.port(), "GET", "/api/status").status, 200);

  std::this_thread::sleep_for(1100ms);
  // One more wrong one after the pause: the next pause is twice as long.
  EXPECT_EQ(set_from(server.port(), "127.0.0.2", wrong).status, 401);
  EXPECT_EQ(set_from(server.port(), "127.0.0.2", right).header("Retry-After"), "2");
  std::this_thread::sleep_for(2100ms);
  EXPECT_EQ(set_from(server.port(), "127.0.0.2", right).status, 200);
  // The right password forgot them: three wrong ones are free again.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(set_from(server.port(), "127.0.0.2", wrong).status, 401) << i;
  EXPECT_EQ(set_from(server.port(), "127.0.0.2", right).status, 200);
  EXPECT_EQ(server.stop(), 0);
}

// ---- Where it listens ----

std::optional<int> finish(ChildProcess &child) {
  child.send_signal(SIGTERM);
  return child.wait_exit(kDeadline);
}

// Catches --listen unix:PATH refused or served with a mode that lets any user in, a socket file
// left behind at the end, and a stale socket file that keeps the server from starting again.
TEST(Listen, UnixSocketForAProxy) {
  tarqen_test::ScratchDir dir;
  const std::string path = dir.path() + "/camera.sock";
  for (const bool again : {false, true}) {
    SCOPED_TRACE(again ? "over a stale socket file" : "first start");
    if (again) {
      // What a server killed by SIGKILL leaves.
      const int stale = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un where{};
      where.sun_family = AF_UNIX;
      std::snprintf(where.sun_path, sizeof where.sun_path, "%s", path.c_str());
      ASSERT_EQ(bind(stale, reinterpret_cast<sockaddr *>(&where), sizeof where), 0);
      close(stale);
    }
    std::vector<std::string> argv = {STREAM_PROGRAM, "--listen", "unix:" + path};
    if (again) argv.insert(argv.end(), {"--unix-mode", "0600"});
    ChildProcess child(argv, tarqen_test::environment_without({}, {"TARQEN_VCAM_LOG=" + dir.path() + "/transcript"}));
    ASSERT_TRUE(
        child.wait_out([&](const std::string &out) { return contains(out, "serving unix:" + path + "\n"); }, kDeadline))
        << child.out() << child.err();
    // Read-only without --auth: the proxy in front serves whoever reaches it.
    EXPECT_TRUE(contains(child.out(), "read-only")) << child.out();
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, again ? 0600u : 0660u);
    const std::string picture = dir.path() + "/picture.jpg";
    ASSERT_TRUE(tarqen_test::wait_until([&] {
      return run_tool({CURL, "-s", "-f", "--unix-socket", path, "-o", picture, "http://camera/snapshot"}).status == 0;
    }));
    EXPECT_EQ(tarqen_test::decode_jpeg(tarqen_test::read_file(picture)).width, kWidth);
    EXPECT_EQ(finish(child), 0) << child.err();
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "the socket file was left behind";
  }
  const ToolRun bad_mode = run_tool({STREAM_PROGRAM, "--listen", "unix:" + path, "--unix-mode", "999"});
  EXPECT_EQ(bad_mode.status, 2);
  EXPECT_TRUE(contains(bad_mode.err, "--unix-mode")) << bad_mode.err;
}

// Catches sockets passed by systemd (a .socket unit) left unserved while the server binds its
// default address instead: the unit's clients would never get an answer.
TEST(Listen, SocketsPassedBySystemd) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);  // inherited: no close-on-exec
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&where), sizeof where), 0);
  ASSERT_EQ(listen(listener, 16), 0);
  socklen_t length = sizeof where;
  getsockname(listener, reinterpret_cast<sockaddr *>(&where), &length);
  const int port = ntohs(where.sin_port);
  tarqen_test::ScratchDir dir;
  // As systemd starts it: the socket as descriptor 3, LISTEN_PID the program's own process.
  const std::string fd = std::to_string(listener);
  const std::string moved = listener == 3 ? "" : " 3<&" + fd + " " + fd + "<&-";
  ChildProcess child({"/bin/sh", "-c", "LISTEN_PID=$$ LISTEN_FDS=1 exec \"$0\"" + moved, STREAM_PROGRAM},
                     tarqen_test::environment_without({"LISTEN_PID", "LISTEN_FDS"},
                                                      {"TARQEN_VCAM_LOG=" + dir.path() + "/transcript"}));
  close(listener);
  const std::string line = "serving http://127.0.0.1:" + std::to_string(port) + "/";
  ASSERT_TRUE(child.wait_out([&](const std::string &out) { return contains(out, line); }, kDeadline))
      << child.out() << child.err();
  EXPECT_TRUE(contains(child.out(), "controls can be changed by anyone who reaches the loopback")) << child.out();
  const Response status = request(port, "GET", "/api/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_TRUE(contains(status.body, "\"connected\"")) << status.body;
  EXPECT_EQ(finish(child), 0) << child.err();
}

}  // namespace
}  // namespace tarqen_stream_test
