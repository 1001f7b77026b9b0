# Importer: its game lists, selection table and INI in this process, and
# the real importer under Xvfb with a fixture helper and a fixture Steam
# installation.
find_package(Qt5 REQUIRED COMPONENTS Widgets Test)
tolva_test(importer_test LABEL gui DISPLAY
  SOURCES unit/importer_test.cpp
  LIBS brivak-importer-core brivak-shell Qt5::Test)
target_compile_definitions(importer_test PRIVATE LISTSTEAM_EXE="$<TARGET_FILE:liststeam>")
add_dependencies(importer_test liststeam)
