# Cross-builds our code for ARMv6 against a sysroot of Debian's armel packages (ARMv5TE, soft-float
# calling convention) made by scripts/sysroot, and runs the programs under qemu-arm as an ARM1176,
# the processor of the first Raspberry Pi and the Zero. Every instruction executed, ours and the
# libraries', must then exist on that processor: one that does not ends the program with SIGILL.
#
#   cmake -S . -B build-armv6 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armv6.cmake -DTARQEN_SYSROOT=DIR
#
# armel passes floating-point arguments in integer registers, so our code uses VFPv2 inside its
# functions (softfp) and calls as armel does; the hard-float convention is what the armhf
# toolchain file covers.
set(TARQEN_ARM_TRIPLET arm-linux-gnueabi)
set(TARQEN_QEMU_CPU arm1176)
set(CMAKE_C_FLAGS_INIT "-march=armv6 -mfpu=vfp -mfloat-abi=softfp -marm")
set(CMAKE_CXX_FLAGS_INIT "-march=armv6 -mfpu=vfp -mfloat-abi=softfp -marm -Wno-psabi")
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-arm-sysroot.cmake)
