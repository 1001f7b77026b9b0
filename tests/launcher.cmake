# Launcher: its window kit, pages and controller, downloads and WebDAV, the
# real window under Xvfb, and the launch through the module.
find_package(Qt5 REQUIRED COMPONENTS Widgets Test)
tolva_test(launcher_pages_test LABEL gui DISPLAY
  SOURCES unit/launcher_pages_test.cpp
  LIBS brivak-launcher-core brivak-shell win-tolva-core Qt5::Test)

tolva_test(launcher_window_test LABEL gui DISPLAY
  SOURCES gui/launcher_window_test.cpp
  LIBS brivak-launcher-core brivak-shell win-tolva-core Qt5::Test PkgConfig::X_DRIVER)
target_include_directories(launcher_window_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/gui)
target_compile_definitions(launcher_window_test PRIVATE
  TOLVA_FAKE_GAME="$<TARGET_FILE:fake-game>"
  BRIVAK_LAUNCHER_EXE="$<TARGET_FILE:brivak-launcher>"
  BRIVAK_LAUNCHER_DIR="$<TARGET_FILE_DIR:brivak-launcher>")
add_dependencies(launcher_window_test fake-game brivak-launcher)
set_tests_properties(launcher_window_test PROPERTIES ENVIRONMENT QTWEBENGINE_DISABLE_SANDBOX=1)

tolva_test(launcher_download_test LABEL peer
  SOURCES peer/launcher_download_test.cpp
  LIBS brivak-launcher-core brivak-shell Qt5::Test)
target_compile_definitions(launcher_download_test PRIVATE TOLVA_TESTS_DIR="${CMAKE_CURRENT_SOURCE_DIR}")

# Beside the launcher, so that the module (whose host program this test is)
# starts the real one.
tolva_test(launcher_launch_test LABEL host
  SOURCES host/launcher_launch_test.cpp
  LIBS win-tolva-core tolva-host-core brivak-launcher-core brivak-shell Qt5::Test PkgConfig::X_DRIVER)
set_target_properties(launcher_launch_test PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY $<TARGET_FILE_DIR:brivak-launcher>)
target_compile_definitions(launcher_launch_test PRIVATE TOLVA_FAKE_GAME="$<TARGET_FILE:fake-game>")
add_dependencies(launcher_launch_test fake-game brivak-launcher)
set_tests_properties(launcher_launch_test PROPERTIES ENVIRONMENT QTWEBENGINE_DISABLE_SANDBOX=1)
target_compile_definitions(launcher_pages_test PRIVATE TOLVA_GLOBAL_WEB_HOST="${TOLVA_GLOBAL_WEB_HOST}")

# The game watch and the window messages with real processes; cloud saves
# with the real sync client against the stand-in store, prepared saves and
# patches from a stand-in HTTPS server. Beside the launcher, so that its data
# folder (the sync client) is found as the launcher finds it.
foreach(t launcher_watch_test launcher_saves_test)
  tolva_test(${t} LABEL peer DISPLAY
    SOURCES peer/${t}.cpp
    LIBS brivak-launcher-core brivak-shell Qt5::Test)
  set_target_properties(${t} PROPERTIES RUNTIME_OUTPUT_DIRECTORY $<TARGET_FILE_DIR:brivak-launcher>)
  target_compile_definitions(${t} PRIVATE TOLVA_FAKE_GAME="$<TARGET_FILE:fake-game>"
    TOLVA_TESTS_DIR="${CMAKE_CURRENT_SOURCE_DIR}")
  add_dependencies(${t} fake-game)
  set_tests_properties(${t} PROPERTIES ENVIRONMENT QTWEBENGINE_DISABLE_SANDBOX=1)
endforeach()

# A cloud-save game through the real launcher, in namespaces of its own.
tolva_test(launcher_cloud_e2e_test LABEL peer DISPLAY
  SOURCES peer/launcher_cloud_e2e_test.cpp
  LIBS brivak-launcher-core brivak-shell win-tolva-core Qt5::Test PkgConfig::X_DRIVER)
target_include_directories(launcher_cloud_e2e_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/gui)
target_compile_definitions(launcher_cloud_e2e_test PRIVATE
  TOLVA_FAKE_GAME="$<TARGET_FILE:fake-game>"
  BRIVAK_LAUNCHER_EXE="$<TARGET_FILE:brivak-launcher>"
  BRIVAK_LAUNCHER_DIR="$<TARGET_FILE_DIR:brivak-launcher>"
  TOLVA_WEB_HOST="${TOLVA_WEB_HOST}" TOLVA_GLOBAL_WEB_HOST="${TOLVA_GLOBAL_WEB_HOST}"
  TOLVA_WEBDAV_HOST="${TOLVA_WEBDAV_HOST}")
add_dependencies(launcher_cloud_e2e_test fake-game brivak-launcher)

# Every tr() text of the launcher has its Chinese translation.
add_test(NAME launcher_translations
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/translations_complete.sh
    ${PROJECT_SOURCE_DIR}/brivak-launcher/translations/cn.ts ${PROJECT_SOURCE_DIR}/brivak-launcher)
set_tests_properties(launcher_translations PROPERTIES LABELS unit)

# A player's launch through the real launcher, end to end: the module in the
# test host beside the launcher (whose folder the module starts it from), a
# guest on TCP 47990 or on the stock-ENet peer, the window game, ffmpeg
# decoding the stream. On a private Xvfb of its own, so that its launcher
# window is the only one.
tolva_test(launch_flow_e2e_test LABEL host EXPOSED
  SOURCES host/launch_flow_e2e_test.cpp
  LIBS tolva-host-core brivak-launcher-core brivak-shell PkgConfig::GLIB PkgConfig::X_DRIVER
    ${CMAKE_DL_LIBS})
target_include_directories(launch_flow_e2e_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/gui
  ${CMAKE_CURRENT_SOURCE_DIR}/peer ${PROJECT_SOURCE_DIR}/tools/enet-peer
  ${PROJECT_SOURCE_DIR}/plugins/win-tolva ${PROJECT_SOURCE_DIR}/platform)
set_target_properties(launch_flow_e2e_test PROPERTIES
  RUNTIME_OUTPUT_DIRECTORY $<TARGET_FILE_DIR:brivak-launcher>)
target_compile_definitions(launch_flow_e2e_test PRIVATE TOLVA_WINDOW_GAME="$<TARGET_FILE:window-game>"
  TOLVA_ENET_PEER="$<TARGET_FILE:tolva-enet-peer>")
add_dependencies(launch_flow_e2e_test window-game brivak-launcher tolva-enet-peer)
# As root the launcher's web view runs only without its sandbox.
set_tests_properties(launch_flow_e2e_test PROPERTIES TIMEOUT 600
  ENVIRONMENT QTWEBENGINE_DISABLE_SANDBOX=1)
