tolva_test(pairing_test LABEL unit
  SOURCES unit/pairing_test.cpp LIBS win-tolva-core)
# Runs xmllint on every reply; with a display, since a time-limited
# session locks the host down.
tolva_test(http_command_test LABEL peer DISPLAY
  SOURCES unit/http_command_test.cpp LIBS win-tolva-core)
# The module's functions are taken from the loaded module: only its headers.
tolva_test(settings_hook_test LABEL host EXPOSED
  SOURCES host/settings_hook_test.cpp LIBS tolva-host-core tolva-platform ${CMAKE_DL_LIBS})
target_include_directories(settings_hook_test PRIVATE ${PROJECT_SOURCE_DIR}/plugins/win-tolva)
# The stand-in launcher (tests/games.cmake) lives in this program's folder.
add_dependencies(settings_hook_test launcher-fixture)
# Its output serves UDP 47990, as the peer tests do.

# The command handler's request parsing under libFuzzer (clang), run for a
# bounded time. New inputs go to the build tree, the seeds stay as they are.
include(ExternalProject)
find_program(TOLVA_CLANGXX NAMES clang++ clang++-14 REQUIRED)
ExternalProject_Add(http_command_fuzz_build
  SOURCE_DIR ${CMAKE_CURRENT_SOURCE_DIR}/fuzz
  BINARY_DIR ${CMAKE_CURRENT_BINARY_DIR}/fuzz
  CMAKE_ARGS -DCMAKE_CXX_COMPILER=${TOLVA_CLANGXX}
             -DCMAKE_BUILD_TYPE=RelWithDebInfo
             -DTOLVA_MODULE_DIR=${PROJECT_SOURCE_DIR}/plugins/win-tolva
  BUILD_ALWAYS ON
  INSTALL_COMMAND "")
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fuzz-corpus)
add_test(NAME http_command_fuzz
  COMMAND ${CMAKE_CURRENT_BINARY_DIR}/fuzz/http_command_fuzz -max_total_time=20 -timeout=10
          -max_len=8193 ${CMAKE_CURRENT_BINARY_DIR}/fuzz-corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus)
set_tests_properties(http_command_fuzz PROPERTIES LABELS unit TIMEOUT 300)
