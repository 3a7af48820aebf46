// CPU time of the benchmarks' event loops: on a busy machine a rate mostly
// tells how often the loops got a core, the CPU each spent per byte does not.
#pragma once

#include <sys/resource.h>

#include <fstream>
#include <string>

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

// A loop thread's context switches so far: the times it waited for work
// (voluntary) and the times another program took its core (involuntary).
struct Switches {
  double Waits = 0;
  double Preempted = 0;
  Switches operator+(const Switches& o) const { return {Waits + o.Waits, Preempted + o.Preempted}; }
  Switches operator-(const Switches& o) const { return {Waits - o.Waits, Preempted - o.Preempted}; }
};

inline Switches loopSwitches(boost::asio::io_context& loop) {
  auto read = [] {
    std::ifstream f("/proc/thread-self/status");
    std::string k;
    Switches s;
    while (f >> k) {
      if (k == "voluntary_ctxt_switches:") f >> s.Waits;
      if (k == "nonvoluntary_ctxt_switches:") f >> s.Preempted;
    }
    return s;
  };
  return boost::asio::post(loop, boost::asio::use_future(read)).get();
}

}  // namespace vrx::bench
