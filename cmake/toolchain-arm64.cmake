# Cross-builds for 64-bit ARM Linux (Debian arm64, the 64-bit Raspberry Pi OS of the Pi 3, 4, 5 and
# Zero 2 W) against a sysroot of Debian's arm64 packages made by scripts/sysroot, and runs the
# programs under qemu-aarch64 as a Cortex-A53, the oldest core among those boards.
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake -DTARQEN_SYSROOT=DIR
#
# Debian's arm64 baseline (ARMv8-A) is every 64-bit Pi's, so the compiler's defaults stand.
set(TARQEN_ARM_TRIPLET aarch64-linux-gnu)
set(TARQEN_ARM_PROCESSOR aarch64)
set(TARQEN_QEMU qemu-aarch64)
set(TARQEN_QEMU_CPU cortex-a53)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-arm-sysroot.cmake)
