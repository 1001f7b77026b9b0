# The run command's helper with the test host, stopped as a terminal's Ctrl+C
# stops it; it makes displays of its own.
tolva_test(run_command_test LABEL host
  SOURCES host/run_command_test.cpp LIBS)
target_include_directories(run_command_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/unit)
target_compile_definitions(run_command_test PRIVATE
  TOLVA_HOST_EXE="$<TARGET_FILE:tolva-host>")
add_dependencies(run_command_test tolva-host)
