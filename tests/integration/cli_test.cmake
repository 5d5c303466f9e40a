# The command-line client end to end against minidlna, gerbera and a scripted
# peer. Each group runs in a private network namespace of its own.
find_package(nlohmann_json 3 REQUIRED)
if(TARGET veldir_it_servers)
  set(cli_test_fixture veldir_it_servers)
else()
  set(cli_test_fixture)
  set(cli_test_sources ${CMAKE_CURRENT_SOURCE_DIR}/servers.cpp ${CMAKE_CURRENT_SOURCE_DIR}/http_client.cpp)
endif()
add_executable(cli_test ${CMAKE_CURRENT_SOURCE_DIR}/cli_test.cpp ${cli_test_sources})
target_include_directories(cli_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(cli_test PRIVATE ${cli_test_fixture} nlohmann_json::nlohmann_json
  GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
target_compile_definitions(cli_test PRIVATE VELDIR_CLI="$<TARGET_FILE:veldir_cli>"
  VELDIR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_dependencies(cli_test veldir_cli)

foreach(group minidlna gerbera peer)
  if(group STREQUAL "peer")
    set(filter "CliPeerTest.*")
  else()
    set(filter "Servers/CliTest.*/${group}")
  endif()
  add_test(NAME cli_${group}
    COMMAND ${PROJECT_SOURCE_DIR}/tests/netns-run.sh $<TARGET_FILE:cli_test> --gtest_filter=${filter})
  set_tests_properties(cli_${group} PROPERTIES LABELS integration TIMEOUT 900)
endforeach()
