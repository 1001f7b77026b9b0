# Our libnice changes. The agents of these tests have UPnP off, except in the
# UPnP test, whose namespace has no way out.
pkg_check_modules(NICE_TEST_SOFIA REQUIRED IMPORTED_TARGET sofia-sip-ua)
tolva_test(nice_ext_test LABEL unit
  SOURCES unit/nice_ext_test.cpp LIBS tolva-nice PkgConfig::NICE_TEST_SOFIA ${CMAKE_DL_LIBS})
