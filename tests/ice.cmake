# ICE and calls: the media objects, and our libnice changes. The agents of
# these tests have UPnP off, except in the UPnP test, whose namespace has no
# way out.
tolva_test(ssc_media_test LABEL unit
  SOURCES unit/ssc_media_test.cpp LIBS win-tolva-core)
tolva_test(ssc_media_nice_test LABEL unit
  SOURCES unit/ssc_media_nice_test.cpp LIBS win-tolva-core)

pkg_check_modules(NICE_TEST_SOFIA REQUIRED IMPORTED_TARGET sofia-sip-ua)
tolva_test(nice_ext_test LABEL unit
  SOURCES unit/nice_ext_test.cpp netns/nice_agent_peek.c
  LIBS tolva-nice-asan PkgConfig::NICE_TEST_SOFIA ${CMAKE_DL_LIBS})
target_include_directories(nice_ext_test PRIVATE ${TOLVA_NICE_PRIVATE_INCLUDES})
tolva_test(nice_host_filter_test LABEL netns
  SOURCES netns/nice_host_filter_test.cpp LIBS tolva-nice)
tolva_test(nice_upnp_test LABEL netns
  SOURCES netns/nice_upnp_test.cpp netns/nice_agent_peek.c LIBS tolva-nice-asan)
target_include_directories(nice_upnp_test PRIVATE ${TOLVA_NICE_PRIVATE_INCLUDES})
# Freed agents and sockets must go back to malloc for AddressSanitizer to see
# their use (GLib's slice allocator would keep them). GLib and gupnp keep
# process-wide allocations to the end: leaks are not what these tests look for.
foreach(test nice_ext_test nice_upnp_test)
  target_compile_options(${test} PRIVATE -fsanitize=address -fno-omit-frame-pointer)
  target_link_options(${test} PRIVATE -fsanitize=address)
  set_tests_properties(${test} PROPERTIES
    ENVIRONMENT "G_SLICE=always-malloc;ASAN_OPTIONS=detect_leaks=0")
endforeach()

# Calls from a player namespace to the host namespace through a kamailio and a
# coturn of the test's own (the test makes and removes both namespaces).
tolva_test(ice_call_test LABEL netns
  SOURCES netns/ice_call_test.cpp LIBS win-tolva-core)
target_include_directories(ice_call_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/peer ${CMAKE_CURRENT_SOURCE_DIR}/unit)
target_compile_definitions(ice_call_test PRIVATE
  TOLVA_ICE_CALLER="$<TARGET_FILE:tolva-ice-caller>"
  TOLVA_ENET_PEER="$<TARGET_FILE:tolva-enet-peer>")
add_dependencies(ice_call_test tolva-ice-caller tolva-enet-peer)
# The stand-in service serves the port of the global endpoint set.
set_tests_properties(ice_call_test PROPERTIES RESOURCE_LOCK service47443)

# Call tests with the module in the test host inside the host's namespace.
function(ice_host_test name)
  cmake_parse_arguments(H "" "" "LIBS" ${ARGN})
  tolva_test(${name} LABEL netns DISPLAY EXPOSED
    SOURCES netns/${name}.cpp LIBS ${H_LIBS} tolva-host-core tolva-platform PkgConfig::GLIB PkgConfig::SOFIA)
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/peer
    ${CMAKE_CURRENT_SOURCE_DIR}/unit ${CMAKE_CURRENT_SOURCE_DIR}/host
    ${PROJECT_SOURCE_DIR}/tools/enet-peer ${PROJECT_SOURCE_DIR}/plugins/win-tolva)
  target_compile_definitions(${name} PRIVATE
    TOLVA_ICE_CALLER="$<TARGET_FILE:tolva-ice-caller>"
    TOLVA_ENET_PEER="$<TARGET_FILE:tolva-enet-peer>")
  add_dependencies(${name} tolva-ice-caller tolva-enet-peer tolva-host)
endfunction()

# A whole visit over a call: RTSP and the media over the ICE path, decoded by
# ffmpeg. The stand-in service vouches for callers.
ice_host_test(ice_play_test LIBS win-tolva-core)
set_tests_properties(ice_play_test PROPERTIES RESOURCE_LOCK service47443)

# The module's own SIP thread, started by the output with the host's uuid,
# registering at a kamailio of the test that it finds by name.
ice_host_test(ice_module_test)

# Call tests under a sanitizer (address or thread): the SIP client's sources
# are compiled with it, the rest of the module comes from the archive.
file(GLOB TOLVA_SSC_SOURCES ${PROJECT_SOURCE_DIR}/plugins/win-tolva/ssc/*.cpp)
function(ssc_sanitized_test name source sanitizer)
  add_executable(${name} ${source} ${TOLVA_SSC_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=${sanitizer} -fno-omit-frame-pointer -O1 -g)
  target_link_options(${name} PRIVATE -fsanitize=${sanitizer})
  target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/peer
    ${CMAKE_CURRENT_SOURCE_DIR}/unit ${PROJECT_SOURCE_DIR}/plugins/win-tolva
    ${PROJECT_BINARY_DIR}/plugins/win-tolva)
  target_compile_definitions(${name} PRIVATE TOLVA_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    TOLVA_ICE_CALLER="$<TARGET_FILE:tolva-ice-caller>"
    TOLVA_ENET_PEER="$<TARGET_FILE:tolva-enet-peer>")
  target_link_libraries(${name} PRIVATE
    "$<LINK_GROUP:RESCAN,win-tolva-archive,tolva-enet>" GTest::gtest GTest::gtest_main)
endfunction()
function(ssc_asan_test name source)
  ssc_sanitized_test(${name} ${source} address)
endfunction()

# The decisions of calls, leaks included.
ssc_asan_test(ice_call_asan_test netns/ice_call_test.cpp)
add_dependencies(ice_call_asan_test tolva-ice-caller tolva-enet-peer)
add_test(NAME ice_call_asan_test
  COMMAND ice_call_asan_test --gtest_filter=IceCall.HostCheck*:IceCall.DecisionTable:IceCall.Overlapping*:IceCall.TwoOverlapping*:IceCall.AnotherCallLeavesACallThatWaits*:IceCall.Cancelled*:IceCall.ACallWhoseMediaCannotGather*)
set_tests_properties(ice_call_asan_test PROPERTIES LABELS netns TIMEOUT 300
  RESOURCE_LOCK service47443
  ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:halt_on_error=1:fast_unwind_on_malloc=0;LSAN_OPTIONS=suppressions=${CMAKE_CURRENT_SOURCE_DIR}/netns/ice_call_asan.supp")

# Reliable calls' media ended from the main loop while their agents report on
# the ICE-stream server's thread (no player tool runs here). Freed objects go
# back to malloc (not GLib's slices), so that a late use is seen; the test
# checks itself that every media object is freed.
ssc_asan_test(reliable_media_asan_test netns/reliable_media_asan_test.cpp)
add_test(NAME reliable_media_asan_test COMMAND reliable_media_asan_test)
set_tests_properties(reliable_media_asan_test PROPERTIES LABELS netns TIMEOUT 300
  ENVIRONMENT "G_SLICE=always-malloc;ASAN_OPTIONS=detect_leaks=0:halt_on_error=1:fast_unwind_on_malloc=0")

# The same reliable calls under ThreadSanitizer (label tsan): the SIP
# client's sources are compiled with it, the rest of the module and libnice
# come from the archive uninstrumented. GLib is not instrumented either: the
# GLib mutexes our code and libnice take are shown to the sanitizer by
# netns/tsan_glib_locks.c, and what GLib does among its own threads is
# suppressed (netns/reliable_media.tsan.supp says which and why).
ssc_sanitized_test(reliable_media_tsan_test netns/reliable_media_asan_test.cpp thread)
target_sources(reliable_media_tsan_test PRIVATE netns/tsan_glib_locks.c)
target_link_libraries(reliable_media_tsan_test PRIVATE ${CMAKE_DL_LIBS})
add_test(NAME reliable_media_tsan_test COMMAND reliable_media_tsan_test)
set_tests_properties(reliable_media_tsan_test PROPERTIES LABELS "tsan;netns" TIMEOUT 300
  ENVIRONMENT "G_SLICE=always-malloc;TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${CMAKE_CURRENT_SOURCE_DIR}/netns/reliable_media.tsan.supp")
