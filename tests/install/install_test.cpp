// The installed tree and the Debian package, as a user gets them.
//
// CTest sets up both before these tests run (CMakeLists.txt beside this file): `cmake --install` of
// this build into a scratch prefix, and scripts/package configured with other camera IDs than this
// build's. The example (examples/) is built against the prefix the ways a user would, then run on
// the installed virtual camera through the installed tarqen_vcam_run.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "case_name.h"
#include "child_process.h"
#include "deadline.h"
#include "scratch_dir.h"
#include "text.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarqen_test::ChildProcess;
using tarqen_test::lines_of;
using tarqen_test::read_file;
using tarqen_test::ScratchDir;

// Building a small CMake project takes a few seconds; on a loaded machine several times that.
constexpr auto kDeadline = 120s;

const std::string kPrefix = INSTALL_PREFIX;

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a program to its end with extra "NAME=value" entries replacing those in the environment.
Result run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {}) {
  std::vector<std::string> names;
  for (const auto &entry : env) names.push_back(entry.substr(0, entry.find('=')));
  ChildProcess child(argv, tarqen_test::environment_without(names, env));
  child.close_input();
  Result result;
  const auto status = child.wait_exit(kDeadline);
  result.out = child.out();
  result.err = child.err();
  if (!status) {
    ADD_FAILURE() << argv[0] << " did not end within the deadline";
    return result;
  }
  result.status = *status;
  return result;
}

Result shell(const std::string &command, const std::vector<std::string> &env = {}) {
  return run({"/bin/sh", "-c", command}, env);
}

std::string hex4(unsigned id) {
  char text[5];
  std::snprintf(text, sizeof text, "%04x", id);
  return text;
}

// Every regular file and link under `root`, as paths relative to it.
std::vector<std::string> files_under(const std::string &root) {
  std::vector<std::string> files;
  for (const auto &entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_directory()) files.push_back(fs::relative(entry.path(), root).string());
  }
  return files;
}

bool contains(const std::vector<std::string> &items, const std::string &item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

// The firmware reply the camera is given, and how the example prints it.
constexpr const char *kFirmwareKnob = "TARQEN_VCAM_FIRMWARE=5aa50ff012345678";
constexpr const char *kFirmwareLine = "firmware: 5a a5 0f f0 12 34 56 78";

// ---- The example, built against the installed tree ----

struct Route {
  const char *name;
  // Builds `program` from the example's sources copied into `dir`; the prefix is in kPrefix.
  std::string (*command)(const std::string &dir, const std::string &program);
};

std::string pkg_config_env() { return "PKG_CONFIG_PATH=" + kPrefix + "/lib/pkgconfig "; }

const Route kRoutes[] = {
    // The example's own Makefile: cc ... $(pkg-config --cflags --libs tarqen_cam).
    {"pkg_config",
     [](const std::string &dir, const std::string &program) {
       return pkg_config_env() + "make -C " + dir + " CFLAGS='-O2 -Wall -Wextra -Werror' && mv " + dir +
              "/tarqen_cam_example " + program;
     }},
    // The same with --static: what a link against static archives needs.
    {"pkg_config_static",
     [](const std::string &dir, const std::string &program) {
       return pkg_config_env() + "make -C " + dir + " PKG_CONFIG='pkg-config --static' && mv " + dir +
              "/tarqen_cam_example " + program;
     }},
    // --static with libuvc's own archive linked in: libuvc's .pc names no libjpeg for that link, so
    // the library's must, or uvc_mjpeg2rgb is left undefined.
    {"pkg_config_static_libuvc_archive",
     [](const std::string &dir, const std::string &program) {
       return "flags=$(" + pkg_config_env() + "pkg-config --static --cflags --libs tarqen_cam) && " + C_COMPILER +
              " -o " + program + " " + dir + "/tarqen_cam_example.c " +
              "$(printf '%s\\n' $flags | sed 's/^-luvc$/-l:libuvc.a/')";
     }},
    // The example's CMakeLists.txt, a project in C alone: find_package(tarqen_cam 0.1 CONFIG REQUIRED).
    {"find_package",
     [](const std::string &dir, const std::string &program) {
       return std::string(CMAKE_PROGRAM) + " -S " + dir + " -B " + dir + "/build -DCMAKE_PREFIX_PATH=" + kPrefix +
              " -DCMAKE_C_FLAGS='-Wall -Wextra -Werror' && " + CMAKE_PROGRAM + " --build " + dir + "/build && mv " +
              dir + "/build/tarqen_cam_example " + program;
     }},
    // The same project against this build tree's package (export()), nothing installed.
    {"find_package_build_tree",
     [](const std::string &dir, const std::string &program) {
       return std::string(CMAKE_PROGRAM) + " -S " + dir + " -B " + dir +
              "/build -Dtarqen_cam_DIR=" + BUILD_TREE_PACKAGE_DIR + " -DCMAKE_C_FLAGS='-Wall -Wextra -Werror' && " +
              CMAKE_PROGRAM + " --build " + dir + "/build && mv " + dir + "/build/tarqen_cam_example " + program;
     }},
};

void PrintTo(const Route &route, std::ostream *os) { *os << route.name; }

class ExampleBuild : public testing::TestWithParam<Route> {};

// A consumer that cannot build or link against the installed tree (a missing dependency on the link
// line, a wrong include directory, a package file that does not load), or whose program does not
// stream on the installed virtual camera, fails here. The firmware bytes are the camera's own,
// given through a knob that must pass the wrapper; the transcript shows the stream the program asked for.
TEST_P(ExampleBuild, BuildsAgainstTheInstalledTreeAndStreamsOnTheVirtualCamera) {
  ScratchDir dir;
  fs::copy(EXAMPLES_DIR, dir.path() + "/src", fs::copy_options::recursive);
  const std::string program = dir.path() + "/example";
  const Result built = shell(GetParam().command(dir.path() + "/src", program));
  ASSERT_EQ(built.status, 0) << built.out << built.err;

  const std::string log = dir.path() + "/camera.log";
  const Result ran = run({kPrefix + "/bin/tarqen_vcam_run", program, "1"}, {kFirmwareKnob, "TARQEN_VCAM_LOG=" + log});
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  const auto lines = lines_of(ran.out);
  EXPECT_TRUE(contains(lines, kFirmwareLine)) << ran.out;
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string &line) {
    return line.rfind("first frame: 640x480, ", 0) == 0;
  })) << ran.out;
  unsigned frames = 0;
  int seconds = 0;
  bool counted = false;
  for (const auto &line : lines) {
    if (std::sscanf(line.c_str(), "frames: %u in %d s", &frames, &seconds) == 2) counted = true;
  }
  ASSERT_TRUE(counted) << ran.out;
  EXPECT_GT(frames, 0u) << ran.out;
  EXPECT_TRUE(contains(lines_of(read_file(log)), "stream start MJPEG 640x480 30")) << read_file(log);
}

INSTANTIATE_TEST_SUITE_P(Routes, ExampleBuild, testing::ValuesIn(kRoutes), tarqen_test::CaseName());

// ---- What the tree holds ----

// The internal header must neither be installed nor reachable: a consumer compiles against the
// public header with the package's flags, and the same flags do not find the internal one.
TEST(InstalledTree, OffersThePublicHeaderOnly) {
  const auto files = files_under(kPrefix);
  EXPECT_TRUE(contains(files, "include/tarqen_cam.h"));
  for (const auto &file : files) EXPECT_NE(fs::path(file).filename(), "tarqen_cam_internal.h") << file;

  ScratchDir dir;
  const std::string flags = "$(" + pkg_config_env() + "pkg-config --cflags tarqen_cam)";
  const Result public_header =
      shell("printf '#include <tarqen_cam.h>\\n' | " + std::string(C_COMPILER) + " " + flags + " -fsyntax-only -xc -");
  EXPECT_EQ(public_header.status, 0) << public_header.err;
  const Result internal_header = shell("printf '#include <tarqen_cam_internal.h>\\n' | " + std::string(C_COMPILER) +
                                       " " + flags + " -fsyntax-only -xc -");
  EXPECT_NE(internal_header.status, 0);
  EXPECT_NE(internal_header.err.find("tarqen_cam_internal.h"), std::string::npos) << internal_header.err;
}

// One version everywhere: the header's macros, the pkg-config file and the CMake package, whose
// version file accepts a request for the same major version and refuses the next one.
TEST(InstalledTree, CarriesOneVersion) {
  const Result macros = shell(
      "printf '#include <tarqen_cam.h>\\nTARQEN_CAM_VERSION_MAJOR.TARQEN_CAM_VERSION_MINOR."
      "TARQEN_CAM_VERSION_PATCH\\n' | " +
      std::string(C_COMPILER) + " -I" + kPrefix + "/include -E -P -xc - | tail -n 1");
  ASSERT_EQ(macros.status, 0) << macros.err;
  std::string version = macros.out;
  version.erase(std::remove(version.begin(), version.end(), ' '), version.end());
  version.erase(std::remove(version.begin(), version.end(), '\n'), version.end());
  EXPECT_EQ(version, PROJECT_VERSION_TEXT);

  const Result modversion = shell(pkg_config_env() + "pkg-config --modversion tarqen_cam");
  EXPECT_EQ(modversion.out, std::string(PROJECT_VERSION_TEXT) + "\n") << modversion.err;

  const int major = std::stoi(PROJECT_VERSION_TEXT);
  const auto find_version = [](const std::string &requested) {
    ScratchDir dir;
    std::FILE *lists = std::fopen((dir.path() + "/CMakeLists.txt").c_str(), "w");
    std::fprintf(lists,
                 "cmake_minimum_required(VERSION 3.16)\nproject(probe LANGUAGES C)\n"
                 "find_package(tarqen_cam %s CONFIG REQUIRED)\n",
                 requested.c_str());
    std::fclose(lists);
    return run({CMAKE_PROGRAM, "-S", dir.path(), "-B", dir.path() + "/build", "-DCMAKE_PREFIX_PATH=" + kPrefix});
  };
  const Result same = find_version(PROJECT_VERSION_TEXT);
  EXPECT_EQ(same.status, 0) << same.err;
  const Result next = find_version(std::to_string(major + 1) + ".0");
  EXPECT_NE(next.status, 0);
  EXPECT_NE(next.err.find("tarqen_cam"), std::string::npos) << next.err;
}

// The udev rule is made from the IDs this build was configured with, in sysfs's spelling, and
// grants the desktop user and group plugdev access.
TEST(InstalledTree, UdevRuleMatchesTheConfiguredCamera) {
  const std::string rule = read_file(kPrefix + "/lib/udev/rules.d/60-tarqen-cam.rules");
  EXPECT_NE(rule.find("ATTR{idVendor}==\"" + hex4(CAMERA_VENDOR_ID) + "\""), std::string::npos) << rule;
  EXPECT_NE(rule.find("ATTR{idProduct}==\"" + hex4(CAMERA_PRODUCT_ID) + "\""), std::string::npos) << rule;
  EXPECT_NE(rule.find("TAG+=\"uaccess\""), std::string::npos) << rule;
  EXPECT_NE(rule.find("GROUP=\"plugdev\""), std::string::npos) << rule;
  EXPECT_NE(rule.find("MODE=\"0660\""), std::string::npos) << rule;
}

// ---- tarqen_vcam_run ----

struct Wrapper {
  const char *name;
  std::string (*path)(const std::string &scratch);  // the wrapper to run, made under `scratch` if need be
  std::string library;                              // the virtual camera it must preload
};

const Wrapper kWrappers[] = {
    {"installed", [](const std::string &) { return kPrefix + "/bin/tarqen_vcam_run"; },
     kPrefix + "/lib/tarqen_cam/libtarqen_vcam.so"},
    // Called through a link elsewhere, it still finds the library beside its real location.
    {"through_a_link",
     [](const std::string &scratch) {
       const std::string link = scratch + "/tarqen_vcam_run";
       fs::create_symlink(kPrefix + "/bin/tarqen_vcam_run", link);
       return link;
     },
     kPrefix + "/lib/tarqen_cam/libtarqen_vcam.so"},
    {"build_tree", [](const std::string &) { return std::string(BUILD_TREE_WRAPPER); }, BUILD_TREE_VCAM},
};

void PrintTo(const Wrapper &wrapper, std::ostream *os) { *os << wrapper.name; }

class VcamRun : public testing::TestWithParam<Wrapper> {};

// A wrapper that loses the caller's LD_PRELOAD, puts the virtual camera first (ahead of a sanitizer
// runtime), drops the knobs or swallows the program's exit status fails here.
TEST_P(VcamRun, KeepsThePreloadPassesTheKnobsAndTheStatus) {
  ScratchDir scratch;
  const std::string wrapper = GetParam().path(scratch.path());
  const Result ran = run({wrapper, "/bin/sh", "-c", "printf '%s\\n' \"$LD_PRELOAD\" \"$TARQEN_VCAM_PRESENT\"; exit 7"},
                         {"LD_PRELOAD=libm.so.6", "TARQEN_VCAM_PRESENT=0"});
  EXPECT_EQ(ran.status, 7) << ran.err;
  const auto lines = lines_of(ran.out);
  ASSERT_EQ(lines.size(), 2u) << ran.out << ran.err;
  EXPECT_EQ(lines[0], "libm.so.6:" + fs::canonical(GetParam().library).string());
  EXPECT_EQ(lines[1], "0");
}

// Without a preload of the caller's, the virtual camera is the only one.
TEST_P(VcamRun, PreloadsTheVirtualCameraAlone) {
  ScratchDir scratch;
  const Result ran =
      run({GetParam().path(scratch.path()), "/bin/sh", "-c", "printf '%s\\n' \"$LD_PRELOAD\""}, {"LD_PRELOAD="});
  EXPECT_EQ(ran.status, 0) << ran.err;
  EXPECT_EQ(ran.out, fs::canonical(GetParam().library).string() + "\n");
}

// A wrapper that runs "--help" or "--version" as a program, or answers them with no usage line or
// another version than the library's, fails here.
TEST_P(VcamRun, AnswersHelpAndVersion) {
  ScratchDir scratch;
  const std::string wrapper = GetParam().path(scratch.path());
  const Result help = run({wrapper, "--help"});
  EXPECT_EQ(help.status, 0) << help.err;
  EXPECT_EQ(help.out.rfind("Usage: tarqen_vcam_run PROGRAM [ARGS...]\n", 0), 0u) << help.out;
  const Result version = run({wrapper, "--version"});
  EXPECT_EQ(version.status, 0) << version.err;
  EXPECT_EQ(version.out, std::string("tarqen_vcam_run ") + PROJECT_VERSION_TEXT + "\n");
}

INSTANTIATE_TEST_SUITE_P(Wrappers, VcamRun, testing::ValuesIn(kWrappers), tarqen_test::CaseName());

// A program that cannot be run is reported, with the shell's status for it; no program is a usage error.
TEST(VcamRunErrors, SaysWhatItCannotRun) {
  const std::string wrapper = kPrefix + "/bin/tarqen_vcam_run";
  const Result missing = run({wrapper, "/nonexistent/program"});
  EXPECT_EQ(missing.status, 127);
  EXPECT_NE(missing.err.find("/nonexistent/program"), std::string::npos) << missing.err;
  const Result bare = run({wrapper});
  EXPECT_EQ(bare.status, 2);
  EXPECT_NE(bare.err.find("usage: tarqen_vcam_run PROGRAM [ARGS...]"), std::string::npos) << bare.err;
}

// ---- Under a prefix whose path the dynamic loader would split ----

// The installed tree, copied whole under `dir`/`name`: every path in it is relative, as after an
// install there.
std::string copy_of_the_tree(const std::string &dir, const std::string &name) {
  const std::string prefix = dir + "/" + name;
  fs::copy(kPrefix, prefix, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  return prefix;
}

// Runs `program` (the example) on the virtual camera through `wrapper`; the camera's firmware line
// shows that the virtual camera, not the system's libusb, answered.
void streams_through(const std::string &wrapper, const std::string &program) {
  const Result ran = run({wrapper, program, "1"}, {kFirmwareKnob});
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_TRUE(contains(lines_of(ran.out), kFirmwareLine)) << ran.out << ran.err;
}

struct SplitPrefix {
  const char *name;
  const char *directory;  // the prefix's last component
};

void PrintTo(const SplitPrefix &prefix, std::ostream *os) { *os << prefix.name; }

class VcamRunUnderAPrefix : public testing::TestWithParam<SplitPrefix> {};

// A wrapper that hands the loader a path it splits (the program then silently runs on the system's
// libusb and finds no camera), or preloads something other than the tree's own virtual camera.
TEST_P(VcamRunUnderAPrefix, PreloadsTheTreesVirtualCamera) {
  ScratchDir dir;
  const std::string prefix = copy_of_the_tree(dir.path(), GetParam().directory);
  const std::string wrapper = prefix + "/bin/tarqen_vcam_run";
  const Result preload = run({wrapper, "/bin/sh", "-c", "printf '%s\\n' \"$LD_PRELOAD\""}, {"LD_PRELOAD="});
  ASSERT_EQ(preload.status, 0) << preload.err;
  const std::string path = preload.out.substr(0, preload.out.size() - 1);
  EXPECT_EQ(path.find_first_of(" \t:"), std::string::npos) << path;
  EXPECT_EQ(fs::canonical(path), fs::canonical(prefix + "/lib/tarqen_cam/libtarqen_vcam.so"));

  const std::string program = dir.path() + "/example";
  fs::copy(EXAMPLES_DIR, dir.path() + "/src", fs::copy_options::recursive);
  const Result built = shell(pkg_config_env() + "make -C " + dir.path() + "/src && mv " + dir.path() +
                             "/src/tarqen_cam_example " + program);
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  streams_through(wrapper, program);
  // Again, now that the link is there.
  streams_through(wrapper, program);
}

INSTANTIATE_TEST_SUITE_P(Prefixes, VcamRunUnderAPrefix,
                         testing::Values(SplitPrefix{"space", "my prefix"}, SplitPrefix{"colon", "my:prefix"}),
                         tarqen_test::CaseName());

// The example's Makefile against a tree under a prefix with a space, which pkg-config writes with
// a backslash for the shell: a Makefile that splits it finds neither header nor library.
TEST(ExampleUnderASpacedPrefix, BuildsWithItsMakefile) {
  ScratchDir dir;
  const std::string prefix = copy_of_the_tree(dir.path(), "my prefix");
  fs::copy(EXAMPLES_DIR, dir.path() + "/src", fs::copy_options::recursive);
  const std::string program = dir.path() + "/example";
  const Result built =
      shell("PKG_CONFIG_PATH='" + prefix + "/lib/pkgconfig' make -C " + dir.path() +
            "/src CFLAGS='-O2 -Wall -Wextra -Werror' && mv " + dir.path() + "/src/tarqen_cam_example " + program);
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  streams_through(prefix + "/bin/tarqen_vcam_run", program);
}

// ---- The Debian packages (made with camera IDs other than this build's) ----

std::string host(const char *variable) {
  const Result result = run({"dpkg-architecture", std::string("-q") + variable});
  std::string value = result.out;
  while (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

struct PackageCase {
  const char *name;
  std::vector<std::string> files;          // under the root, with LIB for the multiarch library directory
  std::vector<std::string> depends;        // each in the Depends field
  std::vector<std::string> never_depends;  // none of these in Depends or Recommends
};

void PrintTo(const PackageCase &package, std::ostream *os) { *os << package.name; }

const PackageCase kPackages[] = {
    // A C program built against the static library needs libuvc's development files and what
    // their pkg-config file asks for, pkg-config itself and the C++ runtime's development files.
    {"libtarqen-cam-dev",
     {"usr/include/tarqen_cam.h", "LIB/libtarqen_cam.a", "LIB/pkgconfig/tarqen_cam.pc",
      "LIB/cmake/tarqen_cam/tarqen_camConfig.cmake", "LIB/cmake/tarqen_cam/tarqen_camConfigVersion.cmake",
      "LIB/cmake/tarqen_cam/tarqen_camTargets.cmake", "usr/share/doc/libtarqen-cam-dev/examples/tarqen_cam_example.c",
      "usr/share/doc/libtarqen-cam-dev/examples/Makefile", "usr/share/doc/libtarqen-cam-dev/examples/CMakeLists.txt"},
     {"libuvc-dev", "libusb-1.0-0-dev", "libjpeg-dev", "pkg-config", "libstdc++"},
     {"libopencv", "tarqen-cam-demo"}},
    // The tools must not bring OpenCV's windows (Qt, GTK, Mesa): only the demo does.
    {"tarqen-cam-tools",
     {"usr/bin/tarqen_cam_ctl", "usr/lib/udev/rules.d/60-tarqen-cam.rules", "usr/share/man/man1/tarqen_cam_ctl.1.gz",
      "usr/bin/tarqen_cam_stream", "usr/lib/systemd/system/tarqen-cam-stream.service",
      "usr/lib/systemd/system/tarqen-cam-stream.socket", "usr/share/man/man1/tarqen_cam_stream.1.gz"},
     {"libuvc0", "libevent-2.1", "libevent-pthreads", "libc6"},
     {"libopencv", "libx11"}},
    {"tarqen-cam-demo", {"usr/bin/tarqen_cam_demo"}, {"libuvc0", "libopencv-core", "libopencv-highgui", "libc6"}, {}},
    // The module is built for one python3, whose version its Depends bound on both sides.
    {"python3-tarqen-cam",
     {"usr/lib/python3/dist-packages/tarqen_cam.pyi"},
     {"python3 (>= 3.", "python3 (<< 3.", "python3-numpy", "libc6"},
     {"libopencv", "libx11"}},
    {"tarqen-cam-vcam",
     {"usr/bin/tarqen_vcam_run", "LIB/tarqen_cam/libtarqen_vcam.so"},
     {"libturbojpeg0", "libc6"},
     {"libopencv", "libuvc"}},
    // The plugin where the distribution's GStreamer reads it, with what it links and nothing of
    // the demo's windows.
    {"gstreamer1.0-tarqen-cam",
     {"LIB/gstreamer-1.0/libgsttarqencam.so"},
     {"libgstreamer1.0-0", "libgstreamer-plugins-base1.0-0", "libuvc0", "libc6"},
     {"libopencv", "libx11"}},
};

class Package : public testing::TestWithParam<PackageCase> {
 protected:
  void SetUp() override {
    const std::string name = GetParam().name;
    for (const auto &path : lines_of(read_file(PACKAGE_PATHS_FILE))) {
      if (fs::path(path).filename().string().rfind(name + "_", 0) == 0) path_ = path;
    }
    ASSERT_FALSE(path_.empty()) << "scripts/package printed no " << name << " package:\n"
                                << read_file(PACKAGE_PATHS_FILE);
    ASSERT_TRUE(fs::is_regular_file(path_)) << path_;
  }
  std::string field(const std::string &name) {
    const Result result = run({"dpkg-deb", "-f", path_, name});
    EXPECT_EQ(result.status, 0) << result.err;
    std::string value = result.out;
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
  }
  std::vector<std::string> files() {
    const Result listing = run({"dpkg-deb", "-c", path_});
    EXPECT_EQ(listing.status, 0) << listing.err;
    std::vector<std::string> files;
    for (const auto &line : lines_of(listing.out)) {
      const auto at = line.find(" ./");
      if (at == std::string::npos || line.back() == '/') continue;
      files.push_back(line.substr(at + 3));
    }
    return files;
  }
  std::string path_;
};

// The name and version apt sees, a well-formed maintainer and a description, and dependencies that
// are complete without pulling in what the package does not use.
TEST_P(Package, NamesItselfAndItsDependencies) {
  const std::string arch = host("DEB_HOST_ARCH");
  const std::string name = GetParam().name;
  EXPECT_EQ(fs::path(path_).filename(), name + "_" + PROJECT_VERSION_TEXT + "_" + arch + ".deb");
  EXPECT_EQ(field("Package"), name);
  EXPECT_EQ(field("Version"), PROJECT_VERSION_TEXT);
  EXPECT_EQ(field("Architecture"), arch);
  EXPECT_NE(field("Maintainer").find(" <"), std::string::npos) << field("Maintainer");
  EXPECT_FALSE(field("Description").empty());
  const std::string depends = field("Depends");
  const std::string recommends = field("Recommends");
  for (const auto &library : GetParam().depends) {
    EXPECT_NE(depends.find(library), std::string::npos) << library << " missing from: " << depends;
  }
  for (const auto &library : GetParam().never_depends) {
    EXPECT_EQ(depends.find(library), std::string::npos) << library << " in: " << depends;
    EXPECT_EQ(recommends.find(library), std::string::npos) << library << " in: " << recommends;
  }
}

// Each package holds its part of the installed tree under /usr, with Debian's multiarch library
// directory, its copyright file and changelog, and not the internal header.
TEST_P(Package, HoldsItsFilesAndItsCopyright) {
  const auto held = files();
  const std::string lib = "usr/lib/" + host("DEB_HOST_MULTIARCH");
  std::vector<std::string> expected = GetParam().files;
  expected.push_back("usr/share/doc/" + std::string(GetParam().name) + "/copyright");
  expected.push_back("usr/share/doc/" + std::string(GetParam().name) + "/changelog.gz");
  for (auto file : expected) {
    if (file.rfind("LIB/", 0) == 0) file = lib + file.substr(3);
    EXPECT_TRUE(contains(held, file)) << file << " missing from " << path_;
  }
  for (const auto &file : held) {
    EXPECT_EQ(file.rfind("usr/", 0), 0u) << file;
    EXPECT_EQ(file.find("tarqen_cam_internal.h"), std::string::npos) << file;
  }
}

// lintian, as Debian's archive runs it: no error and no warning (its overrides, each with a reason,
// are in packaging/lintian/).
TEST_P(Package, PassesLintian) {
  const Result lintian = run({"lintian", "--fail-on", "error,warning", "--no-tag-display-limit", path_});
  EXPECT_EQ(lintian.status, 0) << lintian.out << lintian.err;
}

INSTANTIATE_TEST_SUITE_P(Packages, Package, testing::ValuesIn(kPackages),
                         [](const testing::TestParamInfo<PackageCase> &info) {
                           // Test names take no '-' and no '.' (gstreamer1.0-tarqen-cam).
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), '-', '_');
                           std::replace(name.begin(), name.end(), '.', '_');
                           return name;
                         });

// The file of the package `name` that scripts/package made; empty when it made none.
std::string package_file(const std::string &name) {
  for (const auto &path : lines_of(read_file(PACKAGE_PATHS_FILE))) {
    if (fs::path(path).filename().string().rfind(name + "_", 0) == 0) return path;
  }
  return "";
}

// The packages were configured with IDs other than this build's: the rule must carry those.
TEST(PackageUdevRule, CarriesTheConfiguredIds) {
  const std::string tools = package_file("tarqen-cam-tools");
  ASSERT_FALSE(tools.empty()) << read_file(PACKAGE_PATHS_FILE);
  const Result rule =
      shell("dpkg-deb --fsys-tarfile '" + tools + "' | tar -xO ./usr/lib/udev/rules.d/60-tarqen-cam.rules");
  ASSERT_EQ(rule.status, 0) << rule.err;
  EXPECT_NE(rule.out.find("ATTR{idVendor}==\"" + hex4(PACKAGE_VENDOR_ID) + "\""), std::string::npos) << rule.out;
  EXPECT_NE(rule.out.find("ATTR{idProduct}==\"" + hex4(PACKAGE_PRODUCT_ID) + "\""), std::string::npos) << rule.out;
}

struct PostinstCase {
  const char *name;
  const char *argument;            // what dpkg runs the script with
  bool udevadm;                    // a udevadm on PATH
  int ping_status, other_status;   // its exit status for `control --ping`, and for the rest
  std::vector<std::string> calls;  // udevadm's arguments, one call a line, with IDS for the IDs
};

void PrintTo(const PostinstCase &c, std::ostream *os) { *os << c.name; }

const std::string kTrigger = "trigger --action=change --subsystem-match=usb IDS";
const std::string kPing = "control --ping --timeout=10";

const PostinstCase kPostinsts[] = {
    {"running_udev", "configure", true, 0, 0, {kPing, "control --reload-rules", kTrigger}},
    // The installation goes on when udev cannot apply the rule now.
    {"udev_refusing", "configure", true, 0, 1, {kPing, "control --reload-rules", kTrigger}},
    {"udev_not_running", "configure", true, 1, 0, {kPing}},
    {"no_udev", "configure", false, 0, 0, {}},
    // An upgrade that failed and is undone brings no new rule.
    {"abort_upgrade", "abort-upgrade", true, 0, 0, {}},
};

class PackagePostinst : public testing::TestWithParam<PostinstCase> {};

// The tools package's maintainer script, run as dpkg runs it, with a udevadm of the test's on PATH
// (or none) that notes each call. A script that leaves an attached camera without the new rule
// (no reload, no trigger, the wrong camera), that acts where udev does not run, or whose
// installation fails with udev, fails here.
TEST_P(PackagePostinst, AppliesTheRuleToAnAttachedCameraWhereUdevRuns) {
  const PostinstCase &c = GetParam();
  const std::string tools = package_file("tarqen-cam-tools");
  ASSERT_FALSE(tools.empty()) << read_file(PACKAGE_PATHS_FILE);
  ScratchDir dir;
  const Result extracted = run({"dpkg-deb", "-e", tools, dir.path() + "/control"});
  ASSERT_EQ(extracted.status, 0) << extracted.err;
  const std::string postinst = dir.path() + "/control/postinst";
  ASSERT_TRUE(fs::is_regular_file(postinst));
  EXPECT_NE(fs::status(postinst).permissions() & fs::perms::owner_exec, fs::perms::none);

  const std::string bin = dir.path() + "/bin";
  const std::string log = dir.path() + "/calls";
  fs::create_directory(bin);
  if (c.udevadm) {
    std::FILE *fake = std::fopen((bin + "/udevadm").c_str(), "w");
    ASSERT_NE(fake, nullptr);
    std::fprintf(fake, "#!/bin/sh\necho \"$*\" >>'%s'\n[ \"$1 $2\" = 'control --ping' ] && exit %d\nexit %d\n",
                 log.c_str(), c.ping_status, c.other_status);
    std::fclose(fake);
    fs::permissions(bin + "/udevadm", fs::perms::owner_all);
  }
  const Result ran = run({"/bin/sh", postinst, c.argument}, {"PATH=" + bin});
  EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
  std::vector<std::string> expected;
  const std::string ids =
      "--attr-match=idVendor=" + hex4(PACKAGE_VENDOR_ID) + " --attr-match=idProduct=" + hex4(PACKAGE_PRODUCT_ID);
  for (std::string call : c.calls) {
    const auto at = call.find("IDS");
    if (at != std::string::npos) call.replace(at, 3, ids);
    expected.push_back(call);
  }
  EXPECT_EQ(lines_of(read_file(log)), expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, PackagePostinst, testing::ValuesIn(kPostinsts), tarqen_test::CaseName());

// The libraries a static link names (each -l of `pkg-config --static --libs tarqen_cam`), each
// found where this machine's C compiler finds it for the link, must come with the development
// package: every one in a package that its dependencies bring, followed through the dependencies of
// the packages installed here. A library that only a package installed by hand brings (libusb's
// -ludev) fails here.
TEST(PackageDependencies, AStaticLinkNeedsNothingTheDevelopmentPackageDoesNotBring) {
  const std::string dev = package_file("libtarqen-cam-dev");
  ASSERT_FALSE(dev.empty()) << read_file(PACKAGE_PATHS_FILE);
  // Names in a Depends field, every alternative, without versions or architectures.
  const auto names_in = [](const std::string &field) {
    std::vector<std::string> names;
    std::string name;
    bool in_name = true;
    for (const char ch : field + ",") {
      if (ch == ',' || ch == '|') {
        if (!name.empty()) names.push_back(name);
        name.clear();
        in_name = true;
      } else if (ch == ' ' || ch == '(' || ch == ':') {
        if (!name.empty()) in_name = false;
      } else if (in_name) {
        name += ch;
      }
    }
    return names;
  };
  const Result depends = run({"dpkg-deb", "-f", dev, "Depends"});
  ASSERT_EQ(depends.status, 0) << depends.err;
  std::vector<std::string> brought;
  std::vector<std::string> todo = names_in(depends.out);
  while (!todo.empty()) {
    const std::string name = todo.back();
    todo.pop_back();
    if (contains(brought, name)) continue;
    brought.push_back(name);
    const Result fields = run({"dpkg-query", "-W", "-f=${Depends}, ${Pre-Depends}", name});
    if (fields.status != 0) continue;  // a virtual package, or an alternative not installed here
    for (const auto &next : names_in(fields.out)) todo.push_back(next);
  }

  const Result libs = shell(pkg_config_env() + "pkg-config --static --libs-only-l tarqen_cam");
  ASSERT_EQ(libs.status, 0) << libs.err;
  for (const auto &flag : lines_of(shell("printf '%s\\n' " + libs.out).out)) {
    if (flag.rfind("-l", 0) != 0 || flag == "-ltarqen_cam") continue;
    std::string path;
    for (const char *suffix : {".so", ".a"}) {
      const Result found = run({C_COMPILER, "-print-file-name=lib" + flag.substr(2) + suffix});
      const std::string printed = lines_of(found.out).empty() ? "" : lines_of(found.out).front();
      if (printed.find('/') != std::string::npos) {
        path = fs::path(printed).lexically_normal().string();
        break;
      }
    }
    ASSERT_FALSE(path.empty()) << flag << " is not found by " << C_COMPILER;
    // dpkg knows a file of a merged /usr under the name its package gave it, with /usr or without.
    Result owner = run({"dpkg-query", "-S", path});
    if (owner.status != 0 && path.rfind("/usr/", 0) == 0) owner = run({"dpkg-query", "-S", path.substr(4)});
    ASSERT_EQ(owner.status, 0) << path << ": " << owner.err;
    const std::string package = owner.out.substr(0, owner.out.find_first_of(":,"));
    EXPECT_TRUE(contains(brought, package))
        << flag << " (" << path << ", in " << package << ") does not come with the development package";
  }
}

// The packages are built with Debian's optimisation, -O2: a build type that adds its own -O after
// it (CMake's Release adds -O3) fails here. GCC takes the last -O of a command.
TEST(PackageBuild, CompilesEveryFileWithDebiansOptimisation) {
  const std::string commands = read_file(PACKAGE_BUILD_DIR "/compile_commands.json");
  ASSERT_FALSE(commands.empty()) << PACKAGE_BUILD_DIR "/compile_commands.json";
  std::size_t compiled = 0;
  for (const auto &line : lines_of(commands)) {
    if (line.find("\"command\":") == std::string::npos) continue;
    ++compiled;
    std::string last;
    for (std::size_t at = line.find(" -O"); at != std::string::npos; at = line.find(" -O", at + 1)) {
      last = line.substr(at + 1, line.find(' ', at + 1) - at - 1);
    }
    EXPECT_EQ(last, "-O2") << line;
  }
  EXPECT_GT(compiled, 10u);
}

// ---- The service unit ----

// systemd's own measure of the unit's confinement, offline as on a machine where it is not yet
// installed: at most 2.0 ("OK") of its 10, and no setting it cannot read (a misspelt one would be
// ignored, and the server run without it).
TEST(ServiceUnit, IsConfinedAsANetworkDaemonWithOneDevice) {
  const std::string unit = kPrefix + "/lib/systemd/system/tarqen-cam-stream.service";
  ASSERT_TRUE(fs::is_regular_file(unit)) << unit;
  const Result security = run({"systemd-analyze", "security", "--offline=yes", "--no-pager", unit});
  ASSERT_EQ(security.status, 0) << security.err;
  EXPECT_EQ(security.err, "");
  const std::string label = "Overall exposure level for tarqen-cam-stream.service: ";
  const auto at = security.out.find(label);
  ASSERT_NE(at, std::string::npos) << security.out;
  const double exposure = std::stod(security.out.substr(at + label.size()));
  EXPECT_LE(exposure, 2.0) << security.out;
  // The same bound as systemd checks it, in tenths.
  const Result threshold = run({"systemd-analyze", "security", "--offline=yes", "--no-pager", "--threshold=20", unit});
  EXPECT_EQ(threshold.status, 0) << threshold.out;
}

// ---- Added to another project with add_subdirectory ----

// A project that builds this repository as a part of its own gets the library and nothing that only
// serves this repository: no demo (which would need OpenCV), no virtual camera, no tests, no install
// rules of ours in its own install.
TEST(Subproject, GetsTheLibraryAlone) {
  ScratchDir dir;
  fs::copy(EXAMPLES_DIR "/tarqen_cam_example.c", dir.path() + "/tarqen_cam_example.c");
  std::FILE *lists = std::fopen((dir.path() + "/CMakeLists.txt").c_str(), "w");
  ASSERT_NE(lists, nullptr);
  std::fprintf(lists,
               "cmake_minimum_required(VERSION 3.25)\nproject(consumer LANGUAGES C)\n"
               "add_subdirectory(%s tarqen_cam)\n"
               "add_executable(tarqen_cam_example tarqen_cam_example.c)\n"
               "target_link_libraries(tarqen_cam_example PRIVATE tarqen_cam::tarqen_cam)\n"
               "install(TARGETS tarqen_cam_example)\n",
               SOURCE_DIR);
  std::fclose(lists);
  const std::string build = dir.path() + "/build";
  const Result configured = run({CMAKE_PROGRAM, "-S", dir.path(), "-B", build});
  ASSERT_EQ(configured.status, 0) << configured.out << configured.err;
  const Result built = run({CMAKE_PROGRAM, "--build", build, "-j", "2"});
  ASSERT_EQ(built.status, 0) << built.out << built.err;
  const Result installed = run({CMAKE_PROGRAM, "--install", build, "--prefix", dir.path() + "/prefix"});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

  const auto files = files_under(build);
  EXPECT_TRUE(contains(files, "tarqen_cam_example"));
  EXPECT_TRUE(contains(files, "tarqen_cam/library/libtarqen_cam.a"));
  for (const auto &file : files) {
    const std::string name = fs::path(file).filename().string();
    EXPECT_TRUE(name != "libtarqen_vcam.so" && name != "tarqen_cam_demo" && name != "tarqen_cam_ctl" &&
                name.find("_test") == std::string::npos)
        << file << " was built for the consumer";
  }
  EXPECT_EQ(files_under(dir.path() + "/prefix"), std::vector<std::string>{"bin/tarqen_cam_example"});
}

}  // namespace
