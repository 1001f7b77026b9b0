# libFuzzer targets over the module's own objects: a clang build of the
# module in build/fuzz (tests/fuzz-module), each target run for a bounded time:
# control messages, the frame reader, and the RTSP request parser with the
# client SDP reader (with leak checks), and the KCP engine's input (with leak
# checks).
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
                  --target rfc4571_frame_fuzz control_fuzz rtsp_request_fuzz kcp_input_fuzz
    INSTALL_COMMAND ""
    BUILD_ALWAYS ON)
  add_test(NAME rtsp_request_fuzz
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
      ${CMAKE_BINARY_DIR}/fuzz/tests/fuzz-module/rtsp_request_fuzz -max_total_time=20
      -max_len=4200 -timeout=10
      ${CMAKE_CURRENT_BINARY_DIR}/rtsp_fuzz_corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/rtsp_corpus)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/rtsp_fuzz_corpus)
  set_tests_properties(rtsp_request_fuzz PROPERTIES LABELS unit TIMEOUT 300)
  add_test(NAME kcp_input_fuzz
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
      ${CMAKE_BINARY_DIR}/fuzz/tests/fuzz-module/kcp_input_fuzz -max_total_time=20
      -max_len=9000 -timeout=10 -print_final_stats=1
      ${CMAKE_CURRENT_BINARY_DIR}/kcp_fuzz_corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/kcp_corpus)
  file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/kcp_fuzz_corpus)
  set_tests_properties(kcp_input_fuzz PROPERTIES LABELS unit TIMEOUT 120)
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
