# A player's whole visit through the real pieces together: the module in the
# test host (under Xvfb), the stock-ENet peer in its own process on UDP 47990,
# the fixture game, and ffmpeg decoding the media.
tolva_test(play_e2e_test LABEL peer DISPLAY
  SOURCES peer/play_e2e_test.cpp host/keyframe_probe.cpp LIBS tolva-host-core tolva-platform)
target_include_directories(play_e2e_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/peer
  ${CMAKE_CURRENT_SOURCE_DIR}/host
  ${PROJECT_SOURCE_DIR}/tools/enet-peer)
target_compile_definitions(play_e2e_test PRIVATE
  TOLVA_ENET_PEER="$<TARGET_FILE:tolva-enet-peer>"
  TOLVA_FAKE_GAME="$<TARGET_FILE:fake-game>"
  TOLVA_HOST_EXE="$<TARGET_FILE:tolva-host>")
add_dependencies(play_e2e_test tolva-enet-peer fake-game launcher-fixture tolva-host)
set_tests_properties(play_e2e_test PROPERTIES RESOURCE_LOCK port47990)

# Another device against a playing player: stock ENet and raw UDP from
# 127.0.0.2, a guesser of the match code, a player whose peers time out.
pkg_check_modules(X11_STRANGER REQUIRED IMPORTED_TARGET x11)
tolva_test(stranger_e2e_test LABEL peer DISPLAY
  SOURCES peer/stranger_e2e_test.cpp LIBS tolva-host-core PkgConfig::X11_STRANGER)
target_include_directories(stranger_e2e_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/peer
  ${PROJECT_SOURCE_DIR}/tools/enet-peer)
target_compile_definitions(stranger_e2e_test PRIVATE
  TOLVA_ENET_PEER="$<TARGET_FILE:tolva-enet-peer>")
add_dependencies(stranger_e2e_test tolva-enet-peer)
set_tests_properties(stranger_e2e_test PROPERTIES RESOURCE_LOCK port47990)
