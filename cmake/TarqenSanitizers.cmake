# One sanitizer configuration per build directory; scripts/test builds each in its own tree.
if(TARQEN_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(TARQEN_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT TARQEN_SANITIZE STREQUAL "")
  message(FATAL_ERROR "TARQEN_SANITIZE must be empty, 'address' or 'thread', not '${TARQEN_SANITIZE}'")
endif()
# libFuzzer's coverage feedback from every object of the tree, so that the fuzz targets (which alone
# link libFuzzer's main, tests/fuzz) are guided through the library and the frame path too.
if(TARQEN_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "TARQEN_FUZZ needs clang (libFuzzer); configure with CC=clang CXX=clang++")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
  add_link_options(-fsanitize=fuzzer-no-link)
endif()
