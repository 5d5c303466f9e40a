# What the UPnP stack costs a device in flash. Most of the stack runs a few
# times a minute (the device tracker, descriptions, SSDP, change events,
# settings), and where it runs for every page of a walk (the SOAP answer's
# reading, the HTTP transfers, the network loop) its time is libcurl's, the
# platform's XML parser and the hand-offs between threads: built for size,
# with link-time optimisation, the stack's round trips of 1, 200 and 1,000
# objects and its discovery measured the same as at -O2
# (tests/stack/stack_bench), and the library half the size. A file that
# measures slower at -Os goes into VELDIR_STACK_HOT_SOURCES and keeps the
# build type's flags.
#
# libveldir.so.1 (the reader, whose speed is a published figure) and
# libveldir_platform.so.1 (the XML parser and the allocator under that
# reader) keep the build type's flags. Sanitizer and fuzz builds keep theirs
# too: they are for finding faults, not for a device; a Debug build stays at
# -O0.
set(VELDIR_STACK_HOT_SOURCES "")

include(CheckIPOSupported)
check_ipo_supported(RESULT VELDIR_IPO_SUPPORTED OUTPUT ipo_output LANGUAGES CXX)
if(NOT VELDIR_IPO_SUPPORTED)
  message(STATUS "No link-time optimisation for the stack: ${ipo_output}")
endif()

function(veldir_size_flags target)
  if(VELDIR_SANITIZE OR VELDIR_FUZZ)
    return()
  endif()
  set(release $<CONFIG:Release,RelWithDebInfo,MinSizeRel>)
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    get_filename_component(name ${source} NAME)
    if(NOT name IN_LIST VELDIR_STACK_HOT_SOURCES)
      # Given after the build type's -O2, so it wins for this file.
      set_property(SOURCE ${source} TARGET_DIRECTORY ${target} APPEND PROPERTY
        COMPILE_OPTIONS $<${release}:-Os>)
    endif()
    if(name STREQUAL "entry.cpp")
      # The entry points are the one thing the library exports: their file
      # keeps the default visibility, so that the version script can.
      set_property(SOURCE ${source} TARGET_DIRECTORY ${target} APPEND PROPERTY
        COMPILE_OPTIONS -fvisibility=default)
    endif()
  endforeach()
  target_compile_options(${target} PRIVATE
    # The stack exports its Upnpapi* entry points through a version script
    # alone; hidden visibility tells the compiler so, which lets it call and
    # inline the stack's own functions directly rather than as interposable
    # ones through the PLT.
    $<$<COMPILE_LANGUAGE:CXX>:-fvisibility=hidden -fvisibility-inlines-hidden>
    # A section per function and per object, so that the linker can drop
    # what nothing calls.
    -ffunction-sections -fdata-sections)
  # Link-time optimisation across the stack's files: inlining and dropping
  # across the static core and the network side (about a fifth of the
  # library). The tests that link the core get it at their link too.
  if(VELDIR_IPO_SUPPORTED)
    set_target_properties(${target} PROPERTIES INTERPROCEDURAL_OPTIMIZATION_RELEASE ON
      INTERPROCEDURAL_OPTIMIZATION_RELWITHDEBINFO ON INTERPROCEDURAL_OPTIMIZATION_MINSIZEREL ON)
  endif()
endfunction()

# The linker's side, for the shared library itself.
function(veldir_size_link target)
  if(VELDIR_SANITIZE OR VELDIR_FUZZ)
    return()
  endif()
  target_link_options(${target} PRIVATE
    # Drops the sections that -ffunction-sections split off and nothing uses.
    -Wl,--gc-sections
    # Optimised dynamic string table and hash; and no DT_NEEDED for a
    # library that nothing is taken from.
    -Wl,-O1 -Wl,--as-needed)
endfunction()
