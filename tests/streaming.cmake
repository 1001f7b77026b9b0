# The RTSP server and the RTP media path.
tolva_test(rtsp_request_test LABEL unit
  SOURCES unit/rtsp_request_test.cpp LIBS win-tolva-core)
tolva_test(rtp_media_test LABEL unit
  SOURCES unit/rtp_media_test.cpp LIBS win-tolva-core)
tolva_test(rtp_decode_test LABEL peer
  SOURCES peer/rtp_decode_test.cpp LIBS win-tolva-core)

# The module's objects as an archive: sanitizer builds compile the streaming
# sources themselves and take everything else from here.
add_library(win-tolva-archive STATIC $<TARGET_OBJECTS:win-tolva-core>)
target_link_libraries(win-tolva-archive PUBLIC tolva-platform PkgConfig::OBS PkgConfig::GLIB
  PkgConfig::AV PkgConfig::CURL PkgConfig::SOFIA tolva-nice Threads::Threads)
# sofia-sip's thread key is owned from load time in every program that links
# sofia (plugins/win-tolva/ssc/sofia_key.cpp), also where nothing else pulls
# that object out of the archive.
target_link_options(win-tolva-archive INTERFACE -Wl,--undefined=sofia_key_own)
set(TOLVA_STREAMING_SOURCES
  ${PROJECT_SOURCE_DIR}/plugins/win-tolva/rtsp_client.cpp
  ${PROJECT_SOURCE_DIR}/plugins/win-tolva/rtsp_headers.cpp
  ${PROJECT_SOURCE_DIR}/plugins/win-tolva/rtsp_media.cpp
  ${PROJECT_SOURCE_DIR}/plugins/win-tolva/rtp_port.cpp
  ${PROJECT_SOURCE_DIR}/plugins/win-tolva/server_message.cpp)

# Reference counting and the client list under ThreadSanitizer.
tolva_tsan_unit_test(rtsp_refcount_tsan_test unit/rtsp_refcount_test.cpp
  ${TOLVA_STREAMING_SOURCES})

# Benchmark (not a test): scripts run it by hand, build/tests/rtp_send_bench.
add_executable(rtp_send_bench ${PROJECT_SOURCE_DIR}/bench/rtp_send_bench.cpp)
target_link_libraries(rtp_send_bench PRIVATE win-tolva-core)

# A frame's datagrams by every sending way, captured on loopback.
tolva_test(udp_batch_test LABEL unit
  SOURCES unit/udp_batch_test.cpp LIBS win-tolva-core)
