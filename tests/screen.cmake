# What the run command streams: the X screen, a launched game's window, the
# viewport and codec wishes, decoded by ffmpeg. It paints the root window of
# its own Xvfb.
add_executable(window-game ${PROJECT_SOURCE_DIR}/tools/game-fixtures/window_game.cpp)
pkg_check_modules(SCREEN_XCB REQUIRED IMPORTED_TARGET xcb)
target_link_libraries(window-game PRIVATE PkgConfig::SCREEN_XCB)
add_executable(xlib-game ${PROJECT_SOURCE_DIR}/tools/game-fixtures/xlib_game.cpp)
pkg_check_modules(SCREEN_X11 REQUIRED IMPORTED_TARGET x11)
target_link_libraries(xlib-game PRIVATE PkgConfig::SCREEN_X11)

tolva_test(screen_e2e_test LABEL host
  SOURCES host/screen_e2e_test.cpp LIBS tolva-host-core tolva-platform)
target_compile_definitions(screen_e2e_test PRIVATE TOLVA_WINDOW_GAME="$<TARGET_FILE:window-game>"
  TOLVA_XLIB_GAME="$<TARGET_FILE:xlib-game>")
add_dependencies(screen_e2e_test window-game xlib-game)
target_link_libraries(screen_e2e_test PRIVATE PkgConfig::SCREEN_XCB)
set_tests_properties(screen_e2e_test PROPERTIES TIMEOUT 600)
