# The framed transports end to end: the module in the test host, a player on
# TCP 47990 and one on an ICE stream, ffmpeg decoding the interleaved video,
# XTest and the simulated ScpVBus showing the input.
pkg_check_modules(X11_E2E REQUIRED IMPORTED_TARGET x11)
tolva_test(control_e2e_test LABEL host EXPOSED
  SOURCES host/control_e2e_test.cpp host/keyframe_probe.cpp
  LIBS tolva-host-core PkgConfig::GLIB PkgConfig::X11_E2E ${CMAKE_DL_LIBS})
# The module's headers only: its functions come from the loaded module.
target_include_directories(control_e2e_test PRIVATE
  ${PROJECT_SOURCE_DIR}/plugins/win-tolva ${PROJECT_SOURCE_DIR}/platform)
