# Cross-builds for 32-bit ARM hard-float Linux (Debian armhf, Raspberry Pi OS) against a sysroot of
# Debian's armhf packages made by scripts/sysroot, and runs the programs under qemu-arm as a
# Cortex-A7 (the Raspberry Pi 2's), so that the tests run with ctest as on a native build.
#
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake -DTARQEN_SYSROOT=DIR
#
# The code of our own is generated for the oldest boards: ARMv6 in ARM state with VFPv2 and the
# hard-float calling convention. Debian's armhf libraries and start files are built for ARMv7, so the
# programs linked here still need an ARMv7 userland; the object files are what an ARMv6 board runs.
set(TARQEN_ARM_TRIPLET arm-linux-gnueabihf)
set(TARQEN_QEMU_CPU cortex-a7)
# Debian's cross compiler defaults to ARMv7 in Thumb-2, which an ARMv6 core cannot execute.
set(CMAKE_C_FLAGS_INIT "-march=armv6 -mfpu=vfp -mfloat-abi=hard -marm")
# -Wno-psabi: GCC notes at every std::vector<double> insert that GCC 7.1 changed how such iterators
# are passed; everything here is built by one compiler, so the note says nothing about this build.
set(CMAKE_CXX_FLAGS_INIT "-march=armv6 -mfpu=vfp -mfloat-abi=hard -marm -Wno-psabi")
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-arm-sysroot.cmake)
