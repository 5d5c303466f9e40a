# The command-line client end to end against minidlna, gerbera, rygel (the
# tree only) and a scripted peer. Each group runs in a private network
# namespace of its own.
# Needs the harness of real servers (servers.h, the veldir_it_servers target).
if(NOT TARGET veldir_it_servers)
  message(STATUS "cli_test: no veldir_it_servers target; the client's end-to-end tests are left out")
  return()
endif()
find_package(nlohmann_json 3 REQUIRED)
add_executable(cli_test ${CMAKE_CURRENT_SOURCE_DIR}/cli_test.cpp)
target_link_libraries(cli_test PRIVATE veldir_it_servers veldir_scripted_peer nlohmann_json::nlohmann_json
  GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
# The test starts the client as a program of its own. Under qemu-user a
# program of the target cannot start another one (that needs binfmt_misc for
# the target), so a cross build hands it a host script that starts the client
# under the emulator.
if(CMAKE_CROSSCOMPILING_EMULATOR)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
  file(GENERATE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/veldir-emulated
    CONTENT "#!/bin/sh\nexec ${emulator} $<TARGET_FILE:veldir_cli> \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
                     WORLD_EXECUTE)
  set(cli ${CMAKE_CURRENT_BINARY_DIR}/veldir-emulated)
else()
  set(cli $<TARGET_FILE:veldir_cli>)
endif()
target_compile_definitions(cli_test PRIVATE VELDIR_CLI="${cli}"
  VELDIR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(cli_test veldir_cli)

foreach(group minidlna gerbera rygel peer)
  if(group STREQUAL "peer")
    set(filter "CliPeerTest.*")
  elseif(group STREQUAL "rygel")
    set(filter "Servers/CliTreeTest.*/${group}")
  else()
    set(filter "Servers/CliTest.*/${group}:Servers/CliTreeTest.*/${group}")
  endif()
  add_test(NAME cli_${group}
    COMMAND ${VELDIR_NETNS_RUN} $<TARGET_FILE:cli_test> --gtest_filter=${filter})
  set(labels integration)
  if(group STREQUAL "peer")
    set(labels ${VELDIR_CLI_PEER_LABELS})
  endif()
  set_tests_properties(cli_${group} PROPERTIES LABELS "${labels}" TIMEOUT 900
    SKIP_REGULAR_EXPRESSION "unshare failed: Operation not permitted")
endforeach()
