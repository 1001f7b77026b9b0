# KCP engine: the tables of its rules, its header as C sees it, and two
# engines over a lossy, reordering in-memory link.
tolva_test(kcp_test LABEL unit
  SOURCES unit/kcp_test.cpp unit/kcp_link_test.cpp unit/kcp_pacing_test.cpp unit/kcp_c_header.c
  LIBS tolva-kcp)
# Linked as a plain file so that no C++ run-time comes along.
add_executable(kcp_c_program unit/kcp_c_program.c unit/kcp_c_header.c)
add_dependencies(kcp_c_program tolva-kcp)
target_include_directories(kcp_c_program PRIVATE $<TARGET_PROPERTY:tolva-kcp,INTERFACE_INCLUDE_DIRECTORIES>)
target_link_libraries(kcp_c_program PRIVATE $<TARGET_FILE:tolva-kcp>)
add_test(NAME kcp_c_program COMMAND kcp_c_program)
set_tests_properties(kcp_c_program PROPERTIES LABELS unit)
