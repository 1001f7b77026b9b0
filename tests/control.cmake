# Control messages, the frame format and the framed TCP and ICE-stream servers.
tolva_test(rfc4571_frame_test LABEL unit
  SOURCES unit/rfc4571_frame_test.cpp LIBS win-tolva-core)
tolva_test(control_test LABEL unit
  SOURCES unit/control_test.cpp LIBS win-tolva-core)
tolva_test(tcp_server_test LABEL unit
  SOURCES unit/tcp_server_test.cpp LIBS win-tolva-core)
tolva_test(nice_server_test LABEL unit
  SOURCES unit/nice_server_test.cpp LIBS win-tolva-core)

# libFuzzer targets for control messages and the frame reader: a clang build
# of the module's objects in build/fuzz, each target run for a bounded time.
find_program(TOLVA_CLANG clang)
find_program(TOLVA_CLANGXX clang++)
if(TOLVA_CLANG AND TOLVA_CLANGXX)
  include(ExternalProject)
  ExternalProject_Add(tolva-fuzz
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${CMAKE_BINARY_DIR}/fuzz
    CMAKE_ARGS -DTOLVA_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
               -DCMAKE_C_COMPILER=${TOLVA_CLANG} -DCMAKE_CXX_COMPILER=${TOLVA_CLANGXX}
    BUILD_COMMAND ${CMAKE_COMMAND} --build ${CMAKE_BINARY_DIR}/fuzz
                  --target rfc4571_frame_fuzz control_fuzz
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON)
  foreach(target rfc4571_frame_fuzz control_fuzz)
    add_test(NAME ${target}
      COMMAND ${CMAKE_BINARY_DIR}/fuzz/tests/fuzz-module/${target} -max_total_time=20 -max_len=9000
              -print_final_stats=1)
    set_tests_properties(${target} PROPERTIES LABELS unit TIMEOUT 120
      ENVIRONMENT "ASAN_OPTIONS=detect_leaks=0")
  endforeach()
else()
  message(WARNING "clang not found: the fuzz targets are not built")
endif()
tolva_test(host_control_test LABEL host
  SOURCES host/host_control_test.cpp host/keyframe_probe.cpp LIBS tolva-host-core)
set_tests_properties(tcp_server_test PROPERTIES RESOURCE_LOCK port47990)
