# The project's warnings, on its own targets only: a project that adds this one with
# add_subdirectory keeps its own flags, and a newer compiler's new warnings break nobody's build
# unless TARQEN_WERROR asks for that (scripts/test does).
#
# tarqen_add_warnings(DIR) gives them to every target defined in DIR and below, so that a target
# added later cannot be missed. clang also checks the lock annotations (common/annotated_mutex.h)
# wherever they are used; a target whose locks are all annotated makes them errors itself
# (-Werror=thread-safety), whatever TARQEN_WERROR says.
function(tarqen_add_warnings dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
      target_compile_options(${target} PRIVATE -Wall -Wextra $<$<BOOL:${TARQEN_WERROR}>:-Werror>
        $<$<OR:$<COMPILE_LANG_AND_ID:CXX,Clang,AppleClang>,$<COMPILE_LANG_AND_ID:C,Clang,AppleClang>>:-Wthread-safety>)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    tarqen_add_warnings(${subdir})
  endforeach()
endfunction()
