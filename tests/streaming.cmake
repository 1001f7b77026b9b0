# The RTSP server and the RTP media path.
tolva_test(rtsp_request_test LABEL unit
  SOURCES unit/rtsp_request_test.cpp LIBS win-tolva-core)
tolva_test(rtp_media_test LABEL unit
  SOURCES unit/rtp_media_test.cpp LIBS win-tolva-core)
tolva_test(rtp_decode_test LABEL peer
  SOURCES peer/rtp_decode_test.cpp LIBS win-tolva-core)
