tolva_test(pairing_test LABEL unit
  SOURCES unit/pairing_test.cpp LIBS win-tolva-core)
