# The capture's TCP path as a process, driven by bench/run-capture.sh.
vrx_bench(capturepath SOURCES ${CMAKE_CURRENT_LIST_DIR}/capturepath_bench.cc DEPS vrx_capture vrx_netconn)
# Classification alone, packets per second.
vrx_bench(captureclassify SOURCES ${CMAKE_CURRENT_LIST_DIR}/captureclassify_bench.cc DEPS vrx_capturecore)
