# Input devices: gamepad front and bus clients, vmulti, injection, mapping
# profiles, and injection for real under Xvfb.
tolva_test(pad_front_test LABEL unit
  SOURCES unit/pad_front_test.cpp LIBS win-tolva-core)
tolva_test(vmulti_test LABEL unit
  SOURCES unit/vmulti_test.cpp LIBS win-tolva-core)
tolva_test(inject_test LABEL unit
  SOURCES unit/inject_test.cpp LIBS win-tolva-core)
tolva_test(mapper_test LABEL unit
  SOURCES unit/mapper_test.cpp LIBS win-tolva-core)
pkg_check_modules(X11_TEST REQUIRED IMPORTED_TARGET x11)
tolva_test(inject_xtest_test LABEL host
  SOURCES host/inject_xtest_test.cpp LIBS win-tolva-core PkgConfig::X11_TEST)
