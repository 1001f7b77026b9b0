# ENet transport: helpers, tunnel slots, ENet on our socket layer, the ENet
# servers. Peer tests use the stock-ENet test peer in its own process; the
# tests that serve UDP 47990 must not run at the same time.
tolva_test(net_helpers_test LABEL unit
  SOURCES unit/net_helpers_test.cpp LIBS win-tolva-core)
tolva_test(tunnel_socket_test LABEL unit
  SOURCES unit/tunnel_socket_test.cpp LIBS win-tolva-core)
tolva_test(local_ip_test LABEL netns
  SOURCES netns/local_ip_test.cpp LIBS win-tolva-core)

function(tolva_enet_peer_test name)
  tolva_test(${name} LABEL peer SOURCES peer/${name}.cpp LIBS win-tolva-core)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/peer)
  target_compile_definitions(${name} PRIVATE TOLVA_ENET_PEER="$<TARGET_FILE:tolva-enet-peer>")
  add_dependencies(${name} tolva-enet-peer)
endfunction()
tolva_enet_peer_test(enet_transport_test)
tolva_enet_peer_test(enet_server_test)
# Its cancel waits for the stand-in launcher beside it.
add_dependencies(enet_server_test launcher-fixture)
set_tests_properties(enet_server_test PROPERTIES RESOURCE_LOCK port47990)
