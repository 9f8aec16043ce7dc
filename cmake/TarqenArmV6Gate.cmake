# The ARMv6 gate on what a build for 32-bit ARM links: every program and library of ours is code the
# oldest boards (ARM1176: Raspberry Pi 1 and Zero) run, down to what the link adds (start-up objects,
# libgcc's helpers). Each link of those goes through cmake/armv6-gated-link, which fails it unless
# cmake/armv6-elf-gate accepts the ELF, so no build, tested or packaged, ends with one that is not.
# The test programs that link Debian's static GoogleTest or Google Benchmark (ARMv7 in armhf, and
# never shipped) are left out; tests/arm checks the object files of every target and that the gate
# refuses what it must. Included last, once every target exists.
if(NOT CMAKE_SYSTEM_PROCESSOR MATCHES "^(arm|ARM)")
  return()
endif()

# The compiler says which convention it generates for: VFP registers (armhf) or integer registers
# (armel's softfp, whose objects carry no tag for it).
include(CheckCSourceCompiles)
check_c_source_compiles("#ifndef __ARM_PCS_VFP\n#error soft-float calling\n#endif\nint main(void) { return 0; }"
  TARQEN_ARM_HARD_FLOAT_CALLS)
if(TARQEN_ARM_HARD_FLOAT_CALLS)
  set(TARQEN_ARMV6_FLOAT_ABI hard)
else()
  set(TARQEN_ARMV6_FLOAT_ABI softfp)
endif()

# The gate and its options for this build.
set(TARQEN_ARMV6_ELF_GATE ${CMAKE_CURRENT_LIST_DIR}/armv6-elf-gate)
set(TARQEN_ARMV6_GATE_OPTIONS --readelf ${CMAKE_READELF} --objdump ${CMAKE_OBJDUMP} --nm ${CMAKE_NM}
  --float-abi ${TARQEN_ARMV6_FLOAT_ABI})
# A hard-float build through cmake/armv6-start-files: none of armel's floating-point helpers may be in.
if(TARQEN_ARMV6_START_DIR AND TARQEN_ARMV6_FLOAT_ABI STREQUAL "hard")
  list(APPEND TARQEN_ARMV6_GATE_OPTIONS --float-helpers ${TARQEN_ARMV6_START_DIR}/float-abi-helpers.a)
endif()

# A native build on a board whose compiler generates ARMv7 (Debian armhf on an ARMv7 board) is for
# that board, start-up code and all: its links are not gated (tests/arm's object gate still speaks).
check_c_source_compiles("#if __ARM_ARCH > 6\n#error ARMv7 or later\n#endif\nint main(void) { return 0; }"
  TARQEN_ARM_GENERATES_ARMV6)
if(NOT TARQEN_ARM_GENERATES_ARMV6)
  message(STATUS "The compiler generates code newer than ARMv6: links are not gated")
  return()
endif()

function(tarqen_targets_in dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    tarqen_targets_in(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

# Whether `target` links, directly or through the libraries it links, GoogleTest or Google Benchmark.
function(tarqen_links_google target out)
  set(${out} FALSE PARENT_SCOPE)
  set(pending ${target})
  set(seen "")
  while(pending)
    list(POP_FRONT pending item)
    if(item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    if(item MATCHES "^(GTest|GMock|benchmark)::|^(gtest|gmock|benchmark)(_main)?$")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    if(NOT TARGET ${item})
      continue()
    endif()
    get_target_property(aliased ${item} ALIASED_TARGET)
    if(aliased)
      list(APPEND pending ${aliased})
      continue()
    endif()
    get_target_property(imported ${item} IMPORTED)
    set(properties INTERFACE_LINK_LIBRARIES)
    if(NOT imported)
      list(APPEND properties LINK_LIBRARIES)
    endif()
    foreach(property ${properties})
      get_target_property(libraries ${item} ${property})
      if(libraries)
        foreach(library ${libraries})
          string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" library "${library}")
          list(APPEND pending ${library})
        endforeach()
      endif()
    endforeach()
  endwhile()
endfunction()

function(tarqen_add_armv6_elf_gate)
  tarqen_targets_in(${PROJECT_SOURCE_DIR} targets)
  set(launcher ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/armv6-gated-link)
  foreach(target ${targets})
    get_target_property(type ${target} TYPE)
    get_target_property(probe ${target} TARQEN_ARMV6_GATE_PROBE)
    if(NOT type MATCHES "^(SHARED_LIBRARY|MODULE_LIBRARY|EXECUTABLE)$" OR probe)
      continue()
    endif()
    tarqen_links_google(${target} google)
    if(google)
      continue()
    endif()
    set_target_properties(${target} PROPERTIES
      C_LINKER_LAUNCHER "${launcher};${TARQEN_ARMV6_GATE_OPTIONS};--"
      CXX_LINKER_LAUNCHER "${launcher};${TARQEN_ARMV6_GATE_OPTIONS};--")
  endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL tarqen_add_armv6_elf_gate)
