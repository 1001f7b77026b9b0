# Peers that read slowly or not at all beside a playing player: the module in
# the test host, players on TCP 47990 and over ENet (the stock-ENet peer in
# its own process), the rates of their video compared within one run, and the
# output stopped with a peer that never reads on every carrier.
tolva_test(slow_peer_test LABEL host EXPOSED
  SOURCES host/slow_peer_test.cpp LIBS tolva-host-core PkgConfig::GLIB ${CMAKE_DL_LIBS})
target_include_directories(slow_peer_test PRIVATE
  ${PROJECT_SOURCE_DIR}/plugins/win-tolva ${PROJECT_SOURCE_DIR}/platform
  ${CMAKE_CURRENT_SOURCE_DIR}/peer ${PROJECT_SOURCE_DIR}/tools/enet-peer)
target_compile_definitions(slow_peer_test PRIVATE
  TOLVA_ENET_PEER="$<TARGET_FILE:tolva-enet-peer>")
add_dependencies(slow_peer_test tolva-enet-peer launcher-fixture)
set_tests_properties(slow_peer_test PROPERTIES TIMEOUT 600)

# The same beside a call that reads slowly, and a time-limited guest on a call
# that owes an answer and reads no more: the module in the test host inside
# the host's network namespace, the call from the player's (ice.cmake's
# ice_host_test), over a reliable stream and over ICE-TCP.
ice_host_test(slow_call_test LIBS win-tolva-core)
set_tests_properties(slow_call_test PROPERTIES RESOURCE_LOCK service47443 TIMEOUT 900)
add_dependencies(slow_call_test launcher-fixture)
