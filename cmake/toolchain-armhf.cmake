# Cross-builds for 32-bit ARM hard-float Linux (Debian armhf, Raspberry Pi OS) on a Debian host with
# Debian's cross compiler and the armhf libraries installed beside the host's own (multiarch);
# scripts/install-arm-deps installs them. Programs run under qemu-arm (cmake/qemu-arm-run), so the
# tests run with ctest as on a native build.
#
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
#
# The code of our own is generated for the oldest boards: ARMv6 in ARM state with VFPv2 and the
# hard-float calling convention. Debian's armhf libraries and start files are built for ARMv7, so the
# programs linked here still need an ARMv7 userland; the object files are what an ARMv6 board runs.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)

set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)
# Debian's cross compiler defaults to ARMv7 in Thumb-2, which an ARMv6 core cannot execute.
set(CMAKE_C_FLAGS_INIT "-march=armv6 -mfpu=vfp -mfloat-abi=hard -marm")
# -Wno-psabi: GCC notes at every std::vector<double> insert that GCC 7.1 changed how such iterators
# are passed; everything here is built by one compiler, so the note says nothing about this build.
set(CMAKE_CXX_FLAGS_INIT "-march=armv6 -mfpu=vfp -mfloat-abi=hard -marm -Wno-psabi")

# The armhf libraries live under the host's own /usr, in the armhf library directories: the root is /
# and CMAKE_LIBRARY_ARCHITECTURE picks those directories. Programs (code generators, nm, readelf)
# are the host's; libraries, headers and packages only the target's.
set(CMAKE_FIND_ROOT_PATH /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# OpenCV's highgui for the demo's display, with what it needs, unpacked by scripts/install-arm-deps
# into a root of its own (it cannot be installed beside the host's OpenCV). Without that root the
# demo cannot be built: configure with -DTARQEN_BUILD_DEMO=OFF.
set(TARQEN_ARMHF_DISPLAY_ROOT /opt/tarqen-armhf-display CACHE PATH
  "Root of the armhf libraries for the demo's display (scripts/install-arm-deps)")
if(IS_DIRECTORY ${TARQEN_ARMHF_DISPLAY_ROOT}/usr/lib/arm-linux-gnueabihf)
  list(APPEND CMAKE_FIND_ROOT_PATH ${TARQEN_ARMHF_DISPLAY_ROOT})
  # The linker checks the libraries' own dependencies, which live there too (BLAS and LAPACK in
  # the directories that Debian's alternatives would link from).
  set(_tarqen_display_lib ${TARQEN_ARMHF_DISPLAY_ROOT}/usr/lib/arm-linux-gnueabihf)
  foreach(dir ${_tarqen_display_lib} ${TARQEN_ARMHF_DISPLAY_ROOT}/lib/arm-linux-gnueabihf
      ${_tarqen_display_lib}/lapack ${_tarqen_display_lib}/blas)
    string(APPEND CMAKE_EXE_LINKER_FLAGS_INIT " -Wl,-rpath-link,${dir}")
    string(APPEND CMAKE_SHARED_LINKER_FLAGS_INIT " -Wl,-rpath-link,${dir}")
  endforeach()
endif()

# The cross pkg-config searches the armhf .pc files (and /usr/local/lib/arm-linux-gnueabihf first).
set(PKG_CONFIG_EXECUTABLE arm-linux-gnueabihf-pkg-config CACHE FILEPATH "pkg-config for the target")

# CTest, gtest_discover_tests and the tests that start programs run them through this.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/qemu-arm-run CACHE FILEPATH
  "Runs a target program on the build machine")
