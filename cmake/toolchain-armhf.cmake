# Cross-builds for 32-bit ARM hard-float Linux (Debian armhf, Raspberry Pi OS) against a sysroot of
# Debian's armhf packages made by scripts/sysroot, and runs the programs under qemu-arm as a
# Cortex-A7 (the Raspberry Pi 2's), so that the tests run with ctest as on a native build.
#
#   cmake -S . -B build-arm -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake -DTARQEN_SYSROOT=DIR
#
# Everything linked into a program or library is code for the oldest boards: our own is generated
# for ARMv6 in ARM state with VFPv2 and the hard-float calling convention, and the start-up objects
# and static helpers that every link adds come from cmake/armv6-start-files instead of Debian's
# armhf ones, which are ARMv7 Thumb-2. The shared libraries of the sysroot stay Debian's (ARMv7):
# on a board they are the board's own (Raspberry Pi OS's are ARMv6).
set(TARQEN_ARM_TRIPLET arm-linux-gnueabihf)
set(TARQEN_QEMU_CPU cortex-a7)
# Debian's cross compiler defaults to ARMv7 in Thumb-2, which an ARMv6 core cannot execute.
set(CMAKE_C_FLAGS_INIT "-march=armv6 -mfpu=vfp -mfloat-abi=hard -marm")
# -Wno-psabi: GCC notes at every std::vector<double> insert that GCC 7.1 changed how such iterators
# are passed; everything here is built by one compiler, so the note says nothing about this build.
set(CMAKE_CXX_FLAGS_INIT "-march=armv6 -mfpu=vfp -mfloat-abi=hard -marm -Wno-psabi")
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-arm-sysroot.cmake)

# Made anew at each configure of the build tree (from the sysroot of this configure), and handed
# on to CMake's test projects, which link the same way.
if(NOT DEFINED TARQEN_ARMV6_START_DIR)
  set(TARQEN_ARMV6_START_DIR ${CMAKE_BINARY_DIR}/armv6-start)
  execute_process(COMMAND ${CMAKE_CURRENT_LIST_DIR}/armv6-start-files ${TARQEN_SYSROOT} ${TARQEN_ARMV6_START_DIR}
    RESULT_VARIABLE _tarqen_status)
  if(NOT _tarqen_status EQUAL 0)
    message(FATAL_ERROR "cmake/armv6-start-files failed")
  endif()
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TARQEN_ARMV6_START_DIR)
# gcc looks for the start-up objects and the libraries it adds itself (libgcc.a, libc.so's script)
# under -B first.
foreach(kind EXE SHARED MODULE)
  string(APPEND CMAKE_${kind}_LINKER_FLAGS_INIT " -B${TARQEN_ARMV6_START_DIR}/")
endforeach()
