# Launcher: its window kit, pages and controller, downloads and WebDAV, the
# real window under Xvfb, and the launch through the module.
find_package(Qt5 REQUIRED COMPONENTS Widgets Test)
tolva_test(launcher_pages_test LABEL gui DISPLAY
  SOURCES unit/launcher_pages_test.cpp
  LIBS brivak-launcher-core brivak-shell win-tolva-core Qt5::Test)
