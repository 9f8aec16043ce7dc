// The virtual camera's exported symbols against what the installed libuvc imports, read from the
// shared objects at test time so that a rebuilt libuvc cannot slip past.
#include <cstdio>
#include <set>
#include <string>

#include "support.h"

namespace {

using Exports = tarqen_test::VcamTest;

// Symbol names only (-j), one per line; with -C demangled names may contain spaces.
std::set<std::string> nm(const std::string &args) {
  std::set<std::string> names;
  std::FILE *p = popen((std::string(NM) + " -j " + args).c_str(), "r");
  if (!p) return names;
  char line[4096];
  while (std::fgets(line, sizeof line, p)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    if (!s.empty()) names.insert(s);
  }
  pclose(p);
  return names;
}

std::set<std::string> with_prefix(const std::set<std::string> &names, const std::string &prefix) {
  std::set<std::string> out;
  for (const auto &n : names)
    if (n.rfind(prefix, 0) == 0) out.insert(n);
  return out;
}

// Catches a libusb function that a program may call but the virtual camera does not define: the
// real libusb would answer that call with the camera's structures (and crash). The set is read from
// the installed libusb, so a newer libusb's additions cannot slip past; libuvc's imports are part of
// it and are checked on their own.
TEST_F(Exports, EveryFunctionOfTheInstalledLibusb) {
  const auto libusb = with_prefix(nm(std::string("-D --defined-only ") + LIBUSB_SO), "libusb_");
  const auto imported = with_prefix(nm(std::string("-D --undefined-only ") + LIBUVC_SO), "libusb_");
  const auto defined = with_prefix(nm(std::string("-D --defined-only ") + VCAM_SO), "libusb_");
  ASSERT_GE(libusb.size(), 80u) << "could not read the functions of " << LIBUSB_SO;
  ASSERT_GE(imported.size(), 20u) << "could not read libuvc's imports from " << LIBUVC_SO;
  EXPECT_EQ(defined, libusb);
  for (const auto &name : imported) EXPECT_EQ(defined.count(name), 1u) << name;
}

// Catches helpers or template instantiations leaking out of the shared object, where they could
// interpose on the program's own symbols.
TEST_F(Exports, NothingBeyondLibusbAndTheTestInterface) {
  for (const auto &name : nm(std::string("-D --defined-only -C ") + VCAM_SO)) {
    const bool allowed = name.rfind("libusb_", 0) == 0 || name.rfind("tarqen_vcam::", 0) == 0;
    EXPECT_TRUE(allowed) << name;
  }
}

}  // namespace
