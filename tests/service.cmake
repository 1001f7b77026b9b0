# The service client: the stand-in service (tools/service-stub) over TLS with
# a test CA, on the port of the global endpoint set (scripts/setup.sh sets it).
tolva_test(service_client_test LABEL peer
  SOURCES peer/service_client_test.cpp LIBS win-tolva-core tolva-host-core)
# The client finds the host's log function among the program's symbols, as
# it does in the test host.
set_target_properties(service_client_test PROPERTIES ENABLE_EXPORTS ON)
tolva_test(service_text_test LABEL unit
  SOURCES unit/service_text_test.cpp LIBS win-tolva-core)
# The icon report of the module in the test host, against the same service.
tolva_test(service_host_test LABEL host EXPOSED
  SOURCES host/service_host_test.cpp LIBS win-tolva-core tolva-host-core)
