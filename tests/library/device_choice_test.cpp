// Choosing the camera: by serial number, port path and other IDs, through the call and the
// environment; the listing of attached cameras; the refusals that name what is attached.
#include <stdlib.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "camera_fixture.h"
#include "captured_fd.h"
#include "case_name.h"
#include "deadline.h"
#include "frame_recorders.h"
#include "text.h"

namespace tarqen_test {
namespace {

constexpr const char *kChoiceTerms = "serial:S, port:B-P[.P...] or id:VVVV:PPPP, comma-separated";

using Knobs = std::vector<std::pair<std::string, std::string>>;

// Knobs of the virtual camera for the life of the object.
class KnobSet {
 public:
  explicit KnobSet(const Knobs &knobs) {
    for (const auto &[name, value] : knobs)
      guards_.emplace_back(std::make_unique<tarqen_vcam::ScopedKnob>(name, value));
  }

 private:
  std::vector<std::unique_ptr<tarqen_vcam::ScopedKnob>> guards_;
};

struct ChoiceCase {
  const char *name;
  Knobs knobs;
  const char *env;                  // TARQEN_CAM_DEVICE; nullptr: unset
  std::vector<const char *> calls;  // quorva_selectDevice, in turn (each must succeed)
  // Empty: the connection streams. Otherwise what it says on standard error before it gives up.
  std::vector<std::string> refusal;
};

std::ostream &operator<<(std::ostream &os, const ChoiceCase &c) { return os << c.name; }

const std::string kNoDevice = "uvc_find_device: No such device (-4)";

const ChoiceCase kChoices[] = {
    // catches: a serial or port term that is not compared with the camera's
    {"SerialMatches", {}, nullptr, {"serial:VC0001"}, {}},
    {"PortMatches", {}, nullptr, {"port:1-1"}, {}},
    {"SerialAndPortMatch", {}, nullptr, {"port:1-1,serial:VC0001"}, {}},
    // catches: a choice that matches nothing falling back to the first camera
    {"SerialMatchesNothing",
     {},
     nullptr,
     {"serial:VC0009"},
     {"tarqen_cam: no camera matches serial VC0009 (attached: port 1-1 serial VC0001)", kNoDevice}},
    {"PortMatchesNothing",
     {},
     nullptr,
     {"port:1-1.4"},
     {"tarqen_cam: no camera matches port 1-1.4 (attached: port 1-1 serial VC0001)", kNoDevice}},
    // catches: terms joined by "or" instead of "and"
    {"RightSerialWrongPort",
     {},
     nullptr,
     {"serial:VC0001,port:2-1"},
     {"tarqen_cam: no camera matches serial VC0001, port 2-1 (attached: port 1-1 serial VC0001)", kNoDevice}},
    // catches: a serial compared without regard to case, or as a prefix
    {"SerialIsExact",
     {},
     nullptr,
     {"serial:vc0001"},
     {"tarqen_cam: no camera matches serial vc0001 (attached: port 1-1 serial VC0001)", kNoDevice}},
    {"SerialPrefixIsNoMatch",
     {},
     nullptr,
     {"serial:VC000"},
     {"tarqen_cam: no camera matches serial VC000 (attached: port 1-1 serial VC0001)", kNoDevice}},
    // catches: other IDs not searched for, or the compiled-in ones searched for as well
    {"OtherIds", {{"TARQEN_VCAM_ID", "1234:abcd"}}, nullptr, {"id:1234:ABCD"}, {}},
    {"OtherIdsWithSerial", {{"TARQEN_VCAM_ID", "1234:abcd"}}, nullptr, {"id:1234:abcd,serial:VC0001"}, {}},
    {"CompiledInIdsNotAttached",
     {{"TARQEN_VCAM_ID", "1234:abcd"}},
     nullptr,
     {"serial:VC0001"},
     {"tarqen_cam: no camera matches serial VC0001 (attached: none)", kNoDevice}},
    {"NoCameraAtAll",
     {{"TARQEN_VCAM_PRESENT", "0"}},
     nullptr,
     {"port:1-1"},
     {"tarqen_cam: no camera matches port 1-1 (attached: none)", kNoDevice}},
    // catches: the environment not read, read only once, or ranked above the call
    {"EnvironmentChooses",
     {},
     "serial:VC0009",
     {},
     {"tarqen_cam: no camera matches serial VC0009 (attached: port 1-1 serial VC0001)", kNoDevice}},
    {"EnvironmentMatches", {}, "port:1-1", {}, {}},
    {"CallOutranksEnvironment", {}, "serial:VC0009", {"serial:VC0001"}, {}},
    {"BackToTheDefaultHandsBackToTheEnvironment",
     {},
     "serial:VC0009",
     {"serial:VC0001", nullptr},
     {"tarqen_cam: no camera matches serial VC0009 (attached: port 1-1 serial VC0001)", kNoDevice}},
    {"EmptyCallIsTheDefault", {}, nullptr, {"serial:VC0009", ""}, {}},
    {"EmptyEnvironmentIsTheDefault", {}, "", {}, {}},
    // catches: a typo in the variable passing as the default and opening some camera
    {"MalformedEnvironment",
     {},
     "serail:VC0001",
     {},
     {std::string("tarqen_cam: TARQEN_CAM_DEVICE=serail:VC0001: unknown term 'serail:VC0001' (expected ") +
          kChoiceTerms + ")",
      "uvc_find_device: Invalid parameter (-2)"}},
};

class DeviceChoiceTest : public CameraTest, public ::testing::WithParamInterface<ChoiceCase> {};

// Catches a choice that opens the wrong camera or none, a refusal that does not name what is
// attached or leaves the failure lines of a missing camera out, and a refused connection that
// leaves something behind (the fixture's teardown).
TEST_P(DeviceChoiceTest, OpensTheChosenCameraOrSaysWhatIsAttached) {
  const ChoiceCase &c = GetParam();
  KnobSet knobs(c.knobs);
  if (c.env != nullptr) {
    ASSERT_EQ(setenv("TARQEN_CAM_DEVICE", c.env, 1), 0);
  }
  for (const char *call : c.calls) ASSERT_TRUE(quorva_selectDevice(call)) << (call ? call : "NULL");

  CapturedFd out(STDOUT_FILENO);
  CapturedFd err(STDERR_FILENO);
  quorva_startStreamming(FrameSizeRecorder::callback);
  const bool started = quorva_waitStreammingStarted(static_cast<uint32_t>(kDeadline.count()));
  if (c.refusal.empty()) {
    ASSERT_TRUE(started) << err.text();
    EXPECT_TRUE(FrameSizeRecorder::instance().wait_for(2));
    EXPECT_EQ(quorva_lastConnectionError(), UVC_SUCCESS);
    return;
  }
  ASSERT_FALSE(started);
  ASSERT_TRUE(quorva_waitStreammingEnded(static_cast<uint32_t>(kDeadline.count())));
  EXPECT_EQ(lines_of(out.take()), (std::vector<std::string>{"UVC initialized", "UVC exited"}));
  EXPECT_EQ(lines_of(err.take()), c.refusal);
  EXPECT_NE(quorva_lastConnectionError(), UVC_SUCCESS);
  EXPECT_EQ(devh.load(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Choices, DeviceChoiceTest, ::testing::ValuesIn(kChoices), CaseName());

struct SyntaxCase {
  const char *name;
  const char *choice_text;
  std::string why;
};

std::ostream &operator<<(std::ostream &os, const SyntaxCase &c) { return os << c.name; }

const std::string kPortSyntax =
    "is not a port path such as 1-1.3 (bus, dash, port numbers from 1 to 255 separated by dots)";

const SyntaxCase kBadSyntax[] = {
    // catches: a term of no known kind taken as a serial number, or ignored
    {"UnknownKind", "name:cam", std::string("unknown term 'name:cam' (expected ") + kChoiceTerms + ")"},
    {"BareWord", "VC0001", std::string("unknown term 'VC0001' (expected ") + kChoiceTerms + ")"},
    {"EmptyTerm", "serial:VC0001,,port:1-1", std::string("unknown term '' (expected ") + kChoiceTerms + ")"},
    {"EmptySerial", "serial:", "'serial:' needs a serial number"},
    {"KindTwice", "serial:A,serial:B", "'serial:' is given twice"},
    // catches: a port path that no device can have accepted, so that the choice never matches
    {"PortWithoutDash", "port:1", "'port:1' " + kPortSyntax},
    {"PortZero", "port:1-0", "'port:1-0' " + kPortSyntax},
    {"PortLeadingZero", "port:01-1", "'port:01-1' " + kPortSyntax},
    {"PortTrailingDot", "port:1-1.", "'port:1-1.' " + kPortSyntax},
    {"PortTooDeep", "port:1-1.2.3.4.5.6.7.1", "'port:1-1.2.3.4.5.6.7.1' " + kPortSyntax},
    {"PortOver255", "port:1-256", "'port:1-256' " + kPortSyntax},
    {"IdWithoutProduct", "id:1234", "'id:1234' is not id:VVVV:PPPP (vendor and product ID in hex)"},
    {"IdTooLong", "id:12345:0001", "'id:12345:0001' is not id:VVVV:PPPP (vendor and product ID in hex)"},
    {"IdNotHex", "id:12g4:0001", "'id:12g4:0001' is not id:VVVV:PPPP (vendor and product ID in hex)"},
};

class DeviceChoiceSyntaxTest : public CameraTest, public ::testing::WithParamInterface<SyntaxCase> {};

// Catches bad syntax accepted (and then matching nothing, or everything), a refusal without its
// reason, and a refused call that drops the choice made before it.
TEST_P(DeviceChoiceSyntaxTest, RefusedWithOneLineAndThePreviousChoiceKept) {
  ASSERT_TRUE(quorva_selectDevice("serial:VC0009"));
  CapturedFd err(STDERR_FILENO);
  EXPECT_FALSE(quorva_selectDevice(GetParam().choice_text));
  EXPECT_EQ(lines_of(err.take()), std::vector<std::string>{"quorva_selectDevice: " + GetParam().why});

  CapturedFd still(STDERR_FILENO);
  EXPECT_EQ(quorva_getStreamFormat(), nullptr);
  EXPECT_EQ(lines_of(still.take()),
            (std::vector<std::string>{"tarqen_cam: no camera matches serial VC0009 (attached: port 1-1 serial VC0001)",
                                      kNoDevice}));
}

INSTANTIATE_TEST_SUITE_P(Malformed, DeviceChoiceSyntaxTest, ::testing::ValuesIn(kBadSyntax), CaseName());

using DeviceChoiceFormatsTest = CameraTest;

// Catches a format query that opens whatever camera comes first regardless of the choice.
TEST_F(DeviceChoiceFormatsTest, FormatQueryHonoursTheChoice) {
  ASSERT_TRUE(quorva_selectDevice("port:1-2"));
  {
    CapturedFd err(STDERR_FILENO);
    EXPECT_EQ(quorva_getStreamFormat(), nullptr);
    EXPECT_EQ(lines_of(err.take()),
              (std::vector<std::string>{"tarqen_cam: no camera matches port 1-2 (attached: port 1-1 serial VC0001)",
                                        kNoDevice}));
    EXPECT_EQ(quorva_lastConnectionError(), UVC_ERROR_NO_DEVICE);
  }
  ASSERT_TRUE(quorva_selectDevice("port:1-1"));
  const uvc_format_desc_t *formats = quorva_getStreamFormat();
  ASSERT_NE(formats, nullptr);
  EXPECT_EQ(formats->bDescriptorSubtype, UVC_VS_FORMAT_MJPEG);
  EXPECT_EQ(quorva_lastConnectionError(), UVC_SUCCESS);
}

// ---- The listing ----

std::string info_text(const QuorvaDeviceInfo &d) {
  char ids[16];
  std::snprintf(ids, sizeof ids, "%04x:%04x", d.vendor_id, d.product_id);
  return std::string(d.port) + " bus " + std::to_string(d.bus) + " address " + std::to_string(d.address) + " " + ids +
         " serial " + d.serial + " product " + d.product;
}

std::vector<std::string> listing(int capacity = 8) {
  std::vector<QuorvaDeviceInfo> infos(static_cast<std::size_t>(capacity));
  const int count = quorva_listDevices(infos.data(), capacity);
  std::vector<std::string> text;
  for (int i = 0; i < count && i < capacity; ++i) text.push_back(info_text(infos[static_cast<std::size_t>(i)]));
  return text;
}

struct ListingCase {
  const char *name;
  Knobs knobs;
  const char *choice;  // nullptr: none
  std::vector<std::string> listed;
};

std::ostream &operator<<(std::ostream &os, const ListingCase &c) { return os << c.name; }

const std::string kIds = [] {
  char ids[16];
  std::snprintf(ids, sizeof ids, "%04x:%04x", CAMERA_VENDOR_ID, CAMERA_PRODUCT_ID);
  return std::string(ids);
}();

const ListingCase kListings[] = {
    // catches: a field not filled, or filled from another field
    {"OneCamera", {}, nullptr, {"1-1 bus 1 address 2 " + kIds + " serial VC0001 product Tarqen Virtual Camera"}},
    {"NoCamera", {{"TARQEN_VCAM_PRESENT", "0"}}, nullptr, {}},
    // catches: a listing of every device regardless of its IDs
    {"OtherIdsNotListed", {{"TARQEN_VCAM_ID", "1234:abcd"}}, nullptr, {}},
    {"OtherIdsListedWhenChosen",
     {{"TARQEN_VCAM_ID", "1234:abcd"}},
     "id:1234:abcd",
     {"1-1 bus 1 address 2 1234:abcd serial VC0001 product Tarqen Virtual Camera"}},
    // catches: a listing narrowed by the serial or port of the choice, which would hide what is attached
    {"SerialDoesNotNarrow",
     {},
     "serial:VC0009",
     {"1-1 bus 1 address 2 " + kIds + " serial VC0001 product Tarqen Virtual Camera"}},
    // catches: strings read while the camera refuses to be opened
    {"UnopenableCameraListedWithoutStrings",
     {{"TARQEN_VCAM_FAIL", "open"}},
     nullptr,
     {"1-1 bus 1 address 2 " + kIds + " serial  product "}},
};

class DeviceListingTest : public CameraTest, public ::testing::WithParamInterface<ListingCase> {};

// Catches a listing that misses or invents a camera, or leaves something open (the fixture).
TEST_P(DeviceListingTest, ListsTheAttachedCameras) {
  const ListingCase &c = GetParam();
  KnobSet knobs(c.knobs);
  if (c.choice != nullptr) {
    ASSERT_TRUE(quorva_selectDevice(c.choice));
  }
  EXPECT_EQ(listing(), c.listed);
  EXPECT_EQ(quorva_listDevices(nullptr, 0), static_cast<int>(c.listed.size()));
}

INSTANTIATE_TEST_SUITE_P(Buses, DeviceListingTest, ::testing::ValuesIn(kListings), CaseName());

using DeviceListingWhileStreamingTest = CameraTest;

// Catches a listing that claims, detaches or stops anything of the connection it runs beside.
TEST_F(DeviceListingWhileStreamingTest, LeavesTheConnectionUndisturbed) {
  start();
  ASSERT_TRUE(FrameSizeRecorder::instance().wait_for(2));
  const int claimed = tarqen_vcam::counters().claimed_interfaces;
  tarqen_vcam::clear_transcript();
  EXPECT_EQ(listing(),
            std::vector<std::string>{"1-1 bus 1 address 2 " + kIds + " serial VC0001 product Tarqen Virtual Camera"});
  EXPECT_EQ(tarqen_vcam::counters().claimed_interfaces, claimed);
  const std::size_t frames = FrameSizeRecorder::instance().count();
  EXPECT_TRUE(FrameSizeRecorder::instance().wait_for(frames + 3));
  std::vector<std::string> besides_the_poll;
  for (const std::string &line : tarqen_vcam::transcript()) {
    if (line.rfind("ctrl ", 0) != 0) besides_the_poll.push_back(line);
  }
  EXPECT_EQ(besides_the_poll, (std::vector<std::string>{"open", "close"}));
}

}  // namespace
}  // namespace tarqen_test
