# KCP engine: the tables of its rules, its header as C sees it, and two
# engines over a lossy, reordering in-memory link.
tolva_test(kcp_test LABEL unit
  SOURCES unit/kcp_test.cpp unit/kcp_link_test.cpp unit/kcp_c_header.c LIBS tolva-kcp)
