# Links the virtual camera into `target` so that its libusb functions are the ones libuvc binds to.
# This toolchain links with --as-needed: a library that satisfies nothing of the executable's own
# at that point is dropped silently and the real libusb answers. --no-as-needed keeps the virtual
# camera as a direct dependency, which the dynamic linker searches before libuvc's own libusb.
function(tarqen_link_virtual_camera target)
  target_link_libraries(${target} PRIVATE -Wl,--no-as-needed tarqen_vcam::tarqen_vcam -Wl,--as-needed)
endfunction()
