/*
 * Groups the running tasks into a text listing and, as the watchdog's default answer to a hang,
 * writes that text to standard error and ends the process. The write runs on a thread of its own;
 * it and the thread that ends the process share one dumpJob, whose text is set before the write
 * starts and whose done flag is guarded by mu.
 */
#include "engine/internal/watchdog/dump.h"

#include <time.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include <boost/asio/thread_pool.hpp>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/watchdog/watchdog.h"

namespace vrx::watchdog {
namespace {

std::string utcText(rt::WallTime t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(ms / 1000);
  // Division rounds towards zero, so times before 1970 need one second less and the fraction moved
  // up: -1500 ms gives -1 and -500, then -2 and 500, which is -1.5 s.
  if (ms % 1000 < 0) --secs;
  tm parts{};
  gmtime_r(&secs, &parts);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &parts);
  return fmt::format("{}.{:03}Z", buf, ((ms % 1000) + 1000) % 1000);
}

// The dump's write and the exiting thread meet here.
struct dumpJob {
  std::string text;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

asio::awaitable<void> writeDump(std::shared_ptr<dumpJob> job) {
  writeStderr(job->text);
  {
    // Set under the lock, or the change could fall between the waiter's check and its sleep and
    // the wake-up would be lost.
    std::lock_guard lock(job->mu);
    job->done = true;
  }
  job->cv.notify_all();
  co_return;
}

}  // namespace

std::string formatDump(const std::vector<safe::TaskInfo>& tasks, std::string_view stack) {
  struct entry {
    size_t count = 0;
    rt::WallTime oldest;
    size_t order = 0;  // first seen, to list in start order
  };
  std::map<std::pair<std::string, std::string>, entry> byKey;
  for (const auto& t : tasks) {
    auto [it, added] = byKey.try_emplace({t.name, t.group});
    entry& e = it->second;
    if (added) {
      e.oldest = t.started;
      // The size after insertion numbers the keys 1, 2, 3 as they appear, which settles the order
      // of entries whose oldest tasks started together.
      e.order = byKey.size();
    }
    ++e.count;
    e.oldest = std::min(e.oldest, t.started);
  }
  std::vector<std::pair<const std::pair<std::string, std::string>*, const entry*>> list;
  for (const auto& [key, e] : byKey) list.emplace_back(&key, &e);
  std::sort(list.begin(), list.end(), [](const auto& x, const auto& y) {
    if (x.second->oldest != y.second->oldest) return x.second->oldest < y.second->oldest;
    return x.second->order < y.second->order;
  });

  std::string out = fmt::format("{} tasks running\n", tasks.size());
  for (const auto& [key, e] : list) {
    out += fmt::format("{} x {} in group {}, {}started {}\n", e->count, gofmt::Quote(key->first),
                       gofmt::Quote(key->second), e->count > 1 ? "oldest " : "", utcText(e->oldest));
  }
  out += "\nstack of the reporting thread:\n";
  out += stack;
  return out;
}

std::string taskDump() { return formatDump(safe::Tasks(), safe::Stack()); }

void exitOnHang(std::string_view name, std::string_view dump) {
  auto job = std::make_shared<dumpJob>();
  job->text = gofmt::Sprintf("watchdog: actor %q did not answer\n%s", name, dump);
  // Standard error may be a pipe nobody drains, so the write gets a thread of
  // its own and the exit does not wait for it beyond dumpWriteLimit. Neither
  // is ever destroyed: the process ends right after.
  static auto* pool = new asio::thread_pool(1);
  static auto* group = new safe::Group("watchdog");
  group->Go("watchdog dump", pool->get_executor(), [job] { return writeDump(job); });
  {
    std::unique_lock lock(job->mu);
    // The predicate also covers a write that ended before the wait began.
    job->cv.wait_for(lock, dumpWriteLimit, [&] { return job->done; });
  }
  exitNow(exitHang);
}

}  // namespace vrx::watchdog
