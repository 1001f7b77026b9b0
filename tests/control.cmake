# Control messages, the frame format and the framed TCP and ICE-stream servers.
tolva_test(rfc4571_frame_test LABEL unit
  SOURCES unit/rfc4571_frame_test.cpp LIBS win-tolva-core)
tolva_test(control_test LABEL unit
  SOURCES unit/control_test.cpp LIBS win-tolva-core)
tolva_test(out_queue_test LABEL unit
  SOURCES unit/out_queue_test.cpp LIBS win-tolva-core)
tolva_test(tcp_server_test LABEL unit
  SOURCES unit/tcp_server_test.cpp LIBS win-tolva-core)
# Its cancel waits for the stand-in launcher beside it.
add_dependencies(tcp_server_test launcher-fixture)
tolva_test(nice_server_test LABEL unit
  SOURCES unit/nice_server_test.cpp LIBS win-tolva-core)
add_dependencies(nice_server_test launcher-fixture)

tolva_test(host_control_test LABEL host EXPOSED
  SOURCES host/host_control_test.cpp host/keyframe_probe.cpp LIBS tolva-host-core)
set_tests_properties(tcp_server_test PROPERTIES RESOURCE_LOCK port47990)

# Two carriers of one player at once, as it is and with the control path
# (dispatch and injection) under ThreadSanitizer; the rest comes from the
# module's archive.
tolva_test(control_senders_test LABEL unit
  SOURCES unit/control_senders_test.cpp LIBS win-tolva-core)
tolva_tsan_unit_test(control_senders_tsan_test unit/control_senders_test.cpp
  ${PROJECT_SOURCE_DIR}/plugins/win-tolva/control.cpp
  ${PROJECT_SOURCE_DIR}/plugins/win-tolva/inject.cpp)
