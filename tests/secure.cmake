# Secure mode on two X displays, and the idle duties driven tick by tick.

add_executable(window-fixture ${PROJECT_SOURCE_DIR}/tools/game-fixtures/window_fixture.cpp)
target_link_libraries(window-fixture PRIVATE PkgConfig::GAMES_XCB)

tolva_test(secure_mode_test LABEL host SOURCES host/secure_mode_test.cpp LIBS win-tolva-core)
target_compile_definitions(secure_mode_test PRIVATE
  TOLVA_WINDOW_FIXTURE="$<TARGET_FILE:window-fixture>")
add_dependencies(secure_mode_test window-fixture)
# libXau reads the private servers' cookie entries.
pkg_check_modules(SECURE_XAU REQUIRED IMPORTED_TARGET xau)
target_link_libraries(secure_mode_test PRIVATE PkgConfig::GAMES_XCB PkgConfig::SECURE_XAU)

tolva_test(idle_duties_test LABEL host
  SOURCES host/idle_duties_test.cpp LIBS win-tolva-core tolva-host-core)
target_compile_definitions(idle_duties_test PRIVATE TOLVA_FAKE_GAME="$<TARGET_FILE:fake-game>")
add_dependencies(idle_duties_test fake-game)

# A whole guest visit: the stand-in service vouches, the guest plays on the
# private display the host makes, its time runs out, idle ticks end secure
# mode and the idle report reaches the service.
tolva_test(guest_visit_test LABEL host EXPOSED
  SOURCES host/guest_visit_test.cpp LIBS win-tolva-core tolva-host-core tolva-platform)
target_compile_definitions(guest_visit_test PRIVATE
  TOLVA_WINDOW_GAME="$<TARGET_FILE:window-game>"
  TOLVA_WINDOW_FIXTURE="$<TARGET_FILE:window-fixture>")
add_dependencies(guest_visit_test window-game window-fixture tolva-enet-peer)
target_link_libraries(guest_visit_test PRIVATE PkgConfig::GAMES_XCB)
# Guests also play over ENet, with the stock-ENet peer in its own process.
target_include_directories(guest_visit_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/peer
  ${PROJECT_SOURCE_DIR}/tools/enet-peer)
target_compile_definitions(guest_visit_test PRIVATE
  TOLVA_ENET_PEER="$<TARGET_FILE:tolva-enet-peer>")
set_tests_properties(guest_visit_test PROPERTIES TIMEOUT 600)

# The stand-in logind on a test's private bus.
pkg_check_modules(LOGIND_STUB_GIO REQUIRED IMPORTED_TARGET gio-2.0 gio-unix-2.0)
add_executable(logind-stub ${PROJECT_SOURCE_DIR}/tools/logind-stub/logind_stub.cpp)
target_link_libraries(logind-stub PRIVATE PkgConfig::LOGIND_STUB_GIO)
target_compile_definitions(idle_duties_test PRIVATE TOLVA_LOGIND_STUB="$<TARGET_FILE:logind-stub>")
add_dependencies(idle_duties_test logind-stub)
