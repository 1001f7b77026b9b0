# The SIP runner and the SIP client. The registration tests run a kamailio of
# their own on TCP 127.0.0.1:8080 (guarded by a lock file across checkouts).
tolva_test(sip_runner_test LABEL unit
  SOURCES unit/sip_runner_test.cpp LIBS win-tolva-core)
tolva_test(sip_register_test LABEL peer
  SOURCES peer/sip_register_test.cpp LIBS win-tolva-core)
target_include_directories(sip_register_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/unit)
set_tests_properties(sip_register_test PROPERTIES RESOURCE_LOCK kamailio8080)
