# Nothing aborts at exit. A spy preloaded into programs of the tree notes
# every thread key that a library deletes without having made it
# (exit/thread_key_spy.c); a small program that links sofia-sip and GLib
# shows the fault it catches. The test host is started and stopped with
# SIGINT twenty times under the spy.
add_library(tolva-thread-key-spy SHARED exit/thread_key_spy.c)
target_link_libraries(tolva-thread-key-spy PRIVATE ${CMAKE_DL_LIBS})
add_executable(sofia_key_fixture exit/sofia_key_fixture.c)
target_link_libraries(sofia_key_fixture PRIVATE PkgConfig::SOFIA PkgConfig::GLIB)

tolva_test(host_exit_test LABEL host SOURCES host/host_exit_test.cpp)
target_include_directories(host_exit_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/unit)
target_compile_definitions(host_exit_test PRIVATE
  TOLVA_HOST_EXE="$<TARGET_FILE:tolva-host>"
  TOLVA_KEY_SPY="$<TARGET_FILE:tolva-thread-key-spy>"
  TOLVA_SOFIA_KEY_FIXTURE="$<TARGET_FILE:sofia_key_fixture>"
  TOLVA_RTSP_REQUEST_TEST="$<TARGET_FILE:rtsp_request_test>"
  TOLVA_LAUNCHER_PAGES_TEST="$<TARGET_FILE:launcher_pages_test>")
add_dependencies(host_exit_test tolva-host tolva-thread-key-spy sofia_key_fixture
  rtsp_request_test launcher_pages_test)
set_tests_properties(host_exit_test PROPERTIES TIMEOUT 900)
