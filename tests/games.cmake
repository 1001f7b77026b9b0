# Games: processes, command lines, windows, the game list, launch files,
# launching and clean-up.

# Fixtures: a stand-in game, and a stand-in launcher placed where the module
# looks for the launcher (the folder of the running program: the tests').
add_executable(fake-game ${PROJECT_SOURCE_DIR}/tools/game-fixtures/fake_game.cpp)
add_executable(launcher-fixture ${PROJECT_SOURCE_DIR}/tools/game-fixtures/launcher_fixture.cpp)
pkg_check_modules(GAMES_XCB REQUIRED IMPORTED_TARGET xcb)
target_link_libraries(launcher-fixture PRIVATE tolva-platform PkgConfig::GAMES_XCB)
set_target_properties(launcher-fixture PROPERTIES OUTPUT_NAME brivak-launcher
  RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})

tolva_test(cmdline_test LABEL unit SOURCES unit/cmdline_test.cpp LIBS tolva-platform)
tolva_test(win_message_test LABEL unit SOURCES unit/win_message_test.cpp LIBS tolva-platform)
tolva_test(launch_file_test LABEL unit SOURCES unit/launch_file_test.cpp LIBS win-tolva-core)

find_package(Qt5 REQUIRED COMPONENTS Core)
tolva_test(launch_file_qt_test LABEL unit
  SOURCES unit/launch_file_qt_test.cpp LIBS win-tolva-core Qt5::Core)

tolva_test(process_test LABEL unit SOURCES unit/process_test.cpp LIBS win-tolva-core)
target_compile_definitions(process_test PRIVATE TOLVA_FAKE_GAME="$<TARGET_FILE:fake-game>")
add_dependencies(process_test fake-game)

tolva_test(games_host_test LABEL host
  SOURCES host/games_host_test.cpp LIBS win-tolva-core tolva-host-core)
target_compile_definitions(games_host_test PRIVATE TOLVA_FAKE_GAME="$<TARGET_FILE:fake-game>")
add_dependencies(games_host_test fake-game launcher-fixture)
