vrx_fuzzer(frame SOURCES ${CMAKE_CURRENT_LIST_DIR}/frame_fuzz.cc DEPS vrx_wire)
