# Importer: its game lists, selection table and INI in this process, and
# the real importer under Xvfb with a fixture helper and a fixture Steam
# installation.
find_package(Qt5 REQUIRED COMPONENTS Widgets Test)
tolva_test(importer_test LABEL gui DISPLAY
  SOURCES unit/importer_test.cpp
  LIBS brivak-importer-core brivak-shell Qt5::Test)
target_compile_definitions(importer_test PRIVATE LISTSTEAM_EXE="$<TARGET_FILE:liststeam>")
add_dependencies(importer_test liststeam)

tolva_test(importer_window_test LABEL gui DISPLAY
  SOURCES gui/importer_window_test.cpp
  LIBS brivak-importer-core brivak-shell Qt5::Test PkgConfig::X_DRIVER)
target_compile_definitions(importer_window_test PRIVATE
  BRIVAK_IMPORTER_EXE="$<TARGET_FILE:brivak-importer>"
  BRIVAK_IMPORTER_DIR="$<TARGET_FILE_DIR:brivak-importer>")
add_dependencies(importer_window_test brivak-importer liststeam)

# Every tr() text of the importer, with the shell it compiles in, has its
# Chinese translation.
set(SHELL_SOURCES ${PROJECT_SOURCE_DIR}/brivak-launcher)
add_test(NAME importer_translations
  COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/translations_complete.sh
    ${PROJECT_SOURCE_DIR}/brivak-importer/translations/cn.ts ${PROJECT_SOURCE_DIR}/brivak-importer
    ${SHELL_SOURCES}/kit ${SHELL_SOURCES}/main_window.cpp ${SHELL_SOURCES}/blank_page.cpp
    ${SHELL_SOURCES}/style_sheet.cpp ${SHELL_SOURCES}/aspect_ratio_layout.cpp)
set_tests_properties(importer_translations PROPERTIES LABELS unit)
