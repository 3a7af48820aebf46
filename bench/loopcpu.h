// CPU time of the benchmarks' event loops: on a busy machine a rate mostly
// tells how often the loops got a core, the CPU each spent per byte does not.
#pragma once

#include <sys/resource.h>

#include <fstream>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

namespace vrx::bench {

inline double cpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// A loop thread's own CPU time, read on that thread.
inline double loopCPU(boost::asio::io_context& loop) {
  return boost::asio::post(loop, boost::asio::use_future([] { return cpuSeconds(RUSAGE_THREAD); })).get();
}

// Seconds a loop thread has been ready to run but waited for a core: on a
// loaded machine, time that is neither work nor waiting for work.
inline double loopQueued(boost::asio::io_context& loop) {
  auto queued = [] {
    std::ifstream f("/proc/thread-self/schedstat");
    double run = 0, wait = 0;
    f >> run >> wait;
    return wait / 1e9;
  };
  return boost::asio::post(loop, boost::asio::use_future(queued)).get();
}

}  // namespace vrx::bench
