tolva_test(plugin_settings_test LABEL unit
  SOURCES unit/plugin_settings_test.cpp LIBS win-tolva-core)
tolva_test(packet_queue_test LABEL unit
  SOURCES unit/packet_queue_test.cpp LIBS win-tolva-core)
tolva_test(host_smoke_test LABEL host
  SOURCES host/host_smoke_test.cpp LIBS tolva-host-core)
tolva_test(host_encoder_test LABEL host
  SOURCES host/host_encoder_test.cpp LIBS tolva-host-core)
# Their output serves UDP 47990, as the peer tests do.
set_tests_properties(host_smoke_test host_encoder_test PROPERTIES RESOURCE_LOCK udp47990)
