# The suites that run on Windows, and under Wine in CI: the platform layer's Windows backend, setwell's,
# and the units that reach the system only through the platform layer. The other suites drive
# POSIX tools (nginx, loop mounts, child processes) and run on Linux; the module itself is tested
# under Wine end to end by tests/wine and the script-side suites listed in scripts/windows/test.sh.

# GoogleTest from Debian's sources, built with the cross compiler.
set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(ZYR_GOOGLETEST_DIR "/usr/src/googletest" CACHE PATH "GoogleTest sources for cross builds")
add_subdirectory(${ZYR_GOOGLETEST_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
include(GoogleTest)

set(ZYR_TEST_TIMEOUT 120)

function(zyr_add_test name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE gtest_main gmock)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  # Listing the cases starts the program under Wine: once per build, not per case.
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 180
                       PROPERTIES TIMEOUT ${ZYR_TEST_TIMEOUT} SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endfunction()

zyr_add_test(win_platform_test win/win_platform_test.cpp)
target_link_libraries(win_platform_test PRIVATE zyr_platform advapi32)

zyr_add_test(core_test core/errors_test.cpp core/stage_listener_test.cpp)
target_link_libraries(core_test PRIVATE zyr_core)

zyr_add_test(job_test job/job_test.cpp)
target_link_libraries(job_test PRIVATE zyr_job)

zyr_add_test(network_test network/network_test.cpp)
target_link_libraries(network_test PRIVATE zyr_core)

zyr_add_test(trie_test common/ZYRInplaceTrie_test.cpp)
target_link_libraries(trie_test PRIVATE zyr_core)

zyr_add_test(util_test core/util_test.cpp core/sha256_lanes_test.cpp)
target_link_libraries(util_test PRIVATE zyr_core)

zyr_add_test(p4k_format_test p4k/p4k_format_test.cpp)
target_link_libraries(p4k_format_test PRIVATE zyr_core)

zyr_add_test(file_hash_list_test CFileHashList/CFileHashList_test.cpp
             CFileHashList/LoadFromJson_test.cpp CFileHashList/LoadFromPackedManifest_test.cpp
             CFileHashList/ManifestRefusals_test.cpp)
target_link_libraries(file_hash_list_test PRIVATE zyr_core zyr_publish_lib PkgConfig::JANSSON)

zyr_add_test(manifest_writer_test publish/manifest_writer_test.cpp)
target_link_libraries(manifest_writer_test PRIVATE zyr_publish_lib)

# setwell's Windows backend, run elevated. What Wine cannot show (access lists read back,
# reparse points, refused rights) skips there with the reason.
zyr_add_test(setwell_win_test setwell/setwell_win_test.cpp)
target_link_libraries(setwell_win_test PRIVATE zyr_setwell_lib advapi32)
target_compile_definitions(setwell_win_test PRIVATE ZYR_SETWELL_PATH="$<TARGET_FILE:setwell>")
add_dependencies(setwell_win_test setwell)

# The module again, with stages scripted by the installation path, for the script-side suites
# that run under the Windows node.
zyr_add_node_module(zyr_scripted_module ${CMAKE_BINARY_DIR}/scripted-module
                    ${CMAKE_SOURCE_DIR}/src/zyr_installer.cpp
                    ${CMAKE_SOURCE_DIR}/src/module_functions.cpp node/scripted_stages.cpp)
