# bench_log measures the file logger beside spdlog's asynchronous logger
# (Debian's libspdlog-dev, used by this benchmark only).
find_package(spdlog QUIET)
if(spdlog_FOUND)
  vrx_bench(log SOURCES ${CMAKE_CURRENT_LIST_DIR}/log_bench.cc DEPS vrx_logfile spdlog::spdlog)
endif()
