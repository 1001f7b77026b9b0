# The seal the suite runs in (tests/sealed.sh): the machine's shared places
# out of reach, namespaces of its own, MIT-SHM working inside.
pkg_check_modules(SEAL_X REQUIRED IMPORTED_TARGET x11 xext)
tolva_test(seal_test LABEL unit DISPLAY
  SOURCES unit/seal_test.cpp LIBS PkgConfig::SEAL_X)
