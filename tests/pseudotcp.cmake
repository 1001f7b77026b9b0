# libnice's own pseudo-TCP tests, from the fetched source, built against our
# patched libnice: each runs in plain mode and again with every socket
# carrying its segments inside KCP (TOLVA_PSEUDOTCP_KCP). The FIN tests
# build their sockets themselves and look at each datagram as one plain
# segment, so they run in plain mode only.
set(nice_tests ${CMAKE_BINARY_DIR}/third_party/libnice/src/tests)
foreach(name test-pseudotcp test-pseudotcp-fuzzy test-pseudotcp-fin)
  string(REPLACE "-" "_" target "nice_${name}")
  add_executable(${target} ${nice_tests}/${name}.c unit/pseudotcp_kcp_mode.c)
  set_source_files_properties(${nice_tests}/${name}.c PROPERTIES
    COMPILE_DEFINITIONS pseudo_tcp_socket_new=tolva_test_pseudo_tcp_socket_new
    COMPILE_OPTIONS -w)
  target_link_libraries(${target} PRIVATE tolva-nice)
endforeach()

add_test(NAME nice_pseudotcp_fin COMMAND nice_test_pseudotcp_fin)
set_tests_properties(nice_pseudotcp_fin PROPERTIES LABELS unit TIMEOUT 300)
foreach(mode plain kcp)
  set(env "")
  if(mode STREQUAL "kcp")
    set(env "TOLVA_PSEUDOTCP_KCP=1")
  endif()
  add_test(NAME nice_pseudotcp_${mode} COMMAND nice_test_pseudotcp)
  # One MiB of random bytes through two sockets that drop 5 % of their
  # datagrams, compared with what arrived.
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/pseudotcp-random-${mode})
  file(MAKE_DIRECTORY ${dir})
  add_test(NAME nice_pseudotcp_random_${mode}
    COMMAND sh ${nice_tests}/test-pseudotcp-random.sh $<TARGET_FILE:nice_test_pseudotcp>
    WORKING_DIRECTORY ${dir})
  # The damaged datagrams come from a fixed seed, so that a run can be
  # repeated; other seeds are tried by hand (--seed N). Some seeds damage an
  # echoed time stamp so that the retransmission time-out reaches its minute
  # and the run takes minutes, in either mode.
  add_test(NAME nice_pseudotcp_fuzzy_${mode}
    COMMAND nice_test_pseudotcp_fuzzy --seed 1797273105506346)
  foreach(test nice_pseudotcp nice_pseudotcp_random nice_pseudotcp_fuzzy)
    set_tests_properties(${test}_${mode} PROPERTIES LABELS unit TIMEOUT 300
      ENVIRONMENT "${env}")
  endforeach()
endforeach()

# Our KCP carriage of pseudo-TCP segments, under AddressSanitizer: the wire
# format, the drain of KCP messages into the parser, and the failures.
tolva_test(pseudotcp_kcp_test LABEL unit
  SOURCES unit/pseudotcp_kcp_test.cpp LIBS tolva-nice-asan)
target_compile_options(pseudotcp_kcp_test PRIVATE -fsanitize=address -fno-omit-frame-pointer)
target_link_options(pseudotcp_kcp_test PRIVATE -fsanitize=address)
set_tests_properties(pseudotcp_kcp_test PROPERTIES
  ENVIRONMENT "G_SLICE=always-malloc;ASAN_OPTIONS=detect_leaks=0")

# Two reliable agents over a lossy, slow relayed link in a namespace of
# their own: data each way, plain and inside KCP.
add_library(nice-reliable-pair STATIC netns/nice_reliable_pair.cpp)
target_link_libraries(nice-reliable-pair PUBLIC tolva-nice-asan)
target_include_directories(nice-reliable-pair PUBLIC netns)
tolva_test(nice_kcp_transfer_test LABEL netns
  SOURCES netns/nice_kcp_transfer_test.cpp netns/nice_agent_peek.c LIBS nice-reliable-pair)
target_include_directories(nice_kcp_transfer_test PRIVATE ${TOLVA_NICE_PRIVATE_INCLUDES})
foreach(target nice-reliable-pair nice_kcp_transfer_test)
  target_compile_options(${target} PRIVATE -fsanitize=address -fno-omit-frame-pointer)
endforeach()
target_link_options(nice_kcp_transfer_test PRIVATE -fsanitize=address)
set_tests_properties(nice_kcp_transfer_test PROPERTIES TIMEOUT 700
  ENVIRONMENT "G_SLICE=always-malloc;ASAN_OPTIONS=detect_leaks=0")
