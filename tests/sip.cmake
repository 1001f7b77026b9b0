# The SIP runner and the SIP client. The registration tests run a kamailio of
# their own on TCP 127.0.0.1:8080 (guarded by a lock file across checkouts).
tolva_test(sip_runner_test LABEL unit
  SOURCES unit/sip_runner_test.cpp LIBS win-tolva-core)
tolva_test(sip_register_test LABEL peer
  SOURCES peer/sip_register_test.cpp LIBS win-tolva-core)
target_include_directories(sip_register_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/unit)
set_tests_properties(sip_register_test PROPERTIES RESOURCE_LOCK kamailio8080)

# The same registration runs under AddressSanitizer: the SIP sources are
# compiled with it, the rest of the module comes from the archive.
file(GLOB TOLVA_SIP_SOURCES ${PROJECT_SOURCE_DIR}/plugins/win-tolva/ssc/*.cpp)
add_executable(sip_register_asan_test peer/sip_register_test.cpp ${TOLVA_SIP_SOURCES})
target_compile_options(sip_register_asan_test PRIVATE -fsanitize=address -fno-omit-frame-pointer -O1 -g)
target_link_options(sip_register_asan_test PRIVATE -fsanitize=address)
target_include_directories(sip_register_asan_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/unit
  ${PROJECT_SOURCE_DIR}/plugins/win-tolva ${PROJECT_BINARY_DIR}/plugins/win-tolva)
target_compile_definitions(sip_register_asan_test PRIVATE TOLVA_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
target_link_libraries(sip_register_asan_test PRIVATE
  "$<LINK_GROUP:RESCAN,win-tolva-archive,tolva-enet>" GTest::gtest GTest::gtest_main)
add_test(NAME sip_register_asan_test
  COMMAND sip_register_asan_test --gtest_filter=SipRegister.ThreeRunsInOneProcess)
set_tests_properties(sip_register_asan_test PROPERTIES LABELS peer TIMEOUT 300
  RESOURCE_LOCK kamailio8080
  ENVIRONMENT "ASAN_OPTIONS=detect_leaks=1:halt_on_error=1")
tolva_test(sip_runner_netns_test LABEL netns
  SOURCES netns/sip_runner_netns_test.cpp LIBS win-tolva-core)
target_include_directories(sip_runner_netns_test PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/unit ${CMAKE_CURRENT_SOURCE_DIR}/peer)
# Floods of strangers straight to the host's contact and calls while the
# stand-in service hangs, in namespaces of the test's own.
tolva_test(sip_flood_test LABEL netns
  SOURCES netns/sip_flood_test.cpp LIBS win-tolva-core)
target_include_directories(sip_flood_test PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/peer ${CMAKE_CURRENT_SOURCE_DIR}/unit)
target_compile_definitions(sip_flood_test PRIVATE
  TOLVA_ICE_CALLER="$<TARGET_FILE:tolva-ice-caller>")
add_dependencies(sip_flood_test tolva-ice-caller)
set_tests_properties(sip_flood_test PROPERTIES RESOURCE_LOCK service47443)
