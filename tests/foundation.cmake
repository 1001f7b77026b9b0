tolva_test(plugin_settings_test LABEL unit
  SOURCES unit/plugin_settings_test.cpp LIBS win-tolva-core)
tolva_test(packet_queue_test LABEL unit
  SOURCES unit/packet_queue_test.cpp LIBS win-tolva-core)
tolva_test(stoppable_thread_test LABEL unit
  SOURCES unit/stoppable_thread_test.cpp LIBS win-tolva-core)
tolva_test(host_smoke_test LABEL host
  SOURCES host/host_smoke_test.cpp LIBS tolva-host-core)
tolva_test(host_encoder_test LABEL host EXPOSED
  SOURCES host/host_encoder_test.cpp host/keyframe_probe.cpp LIBS tolva-host-core)
# The module shows only its entry points and the vmulti_* functions.
add_test(NAME module_exports
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/module_exports.sh $<TARGET_FILE:win-tolva>)
set_tests_properties(module_exports PROPERTIES LABELS unit)
# The first build's fetch of ENet says why it failed when the npm registry
# cannot be reached.
add_test(NAME enet_fetch_failure
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/enet_fetch_failure.sh ${PROJECT_SOURCE_DIR}/third_party/enet/fetch.sh)
set_tests_properties(enet_fetch_failure PROPERTIES LABELS unit)
