tolva_test(pairing_test LABEL unit
  SOURCES unit/pairing_test.cpp LIBS win-tolva-core)
# Runs xmllint on every reply.
tolva_test(http_command_test LABEL peer
  SOURCES unit/http_command_test.cpp LIBS win-tolva-core)
tolva_test(settings_hook_test LABEL host
  SOURCES host/settings_hook_test.cpp LIBS tolva-host-core win-tolva-core ${CMAKE_DL_LIBS})
