/*
 * Takes each geo file through download, indexing and compilation and records its condition. Run
 * repeats schedule, which asks due about each kind and starts fetch_ in a task; finish stores the
 * outcome and wakes the loop. Index and Compile both go through open, which takes the kind's lock,
 * maps the file, rebuilds a stale index and passes the bytes to a callback. mu_ guards files_ and
 * the plan and is not held across a co_await, while a kind's lock spans a whole open. onReplace_
 * is called here with neither held.
 */
#include "engine/internal/geo/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/rt/loops.h"

namespace vrx::geo {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

struct fileInfo {
  bool ok = false;
  bool regular = false;
  int64_t size = 0;
  FileTime mod{};
};

fileInfo statFile(const std::string& p) {
  struct stat st;
  fileInfo fi;
  // Any failure, not only a missing file, comes back as ok false.
  if (::stat(p.c_str(), &st) != 0) return fi;
  fi.ok = true;
  fi.regular = S_ISREG(st.st_mode);
  fi.size = st.st_size;
  fi.mod = fileTimeOf(st.st_mtim);
  return fi;
}

// from must not be empty: an empty match would never let the loop end.
void replaceAll(std::string& s, std::string_view from) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at)) s.erase(at, from.size());
}

}  // namespace

rt::Duration backoff(int failures) noexcept {
  if (failures < 1) return {};
  // Three failures give 1 min * 2^2 = 4 min and seven give 64 min, cut to the hour. From eight on
  // the shift is skipped, so a long run of failures cannot overflow it.
  if (failures >= 8) return maxBackoff;
  return std::min<rt::Duration>(std::chrono::minutes(1) * (1 << (failures - 1)), maxBackoff);
}

std::string clip(std::string s) {
  if (s.size() <= maxText) return s;
  // s[cut] is the first byte dropped. While it is a UTF-8 continuation byte (10xxxxxx) the cut
  // lies inside a character, so it moves back to the lead byte and the whole character goes.
  size_t cut = maxText;
  while (cut > 0 && (uint8_t(s[cut]) & 0xc0) == 0x80) cut--;
  s.resize(cut);
  return s;
}

std::string reason(const Error& err) {
  std::string s = err.Message();
  // The longer prefix goes first: it starts with "geo: " itself, and removing that first would
  // leave "file unreadable: " behind.
  replaceAll(s, ErrUnreadable.Message() + ": ");
  replaceAll(s, "geo: ");
  return clip(std::move(s));
}

std::string listRefs(const std::vector<Ref>& refs) {
  std::string s;
  for (size_t i = 0; i < refs.size() && i < 4; i++) {
    if (i) s += ", ";
    s += refs[i].String();
  }
  if (refs.size() > 4) s += gofmt::Sprintf(" and %d more", refs.size() - 4);
  return s;
}

Store::Store(Options o)
    : dir_(std::move(o.Dir)),
      log_(o.Logger ? *o.Logger : *logx::Default()),
      onReplace_(std::move(o.OnReplace)),
      clock_(o.Clock ? *o.Clock : rt::RealClock()),
      pool_(o.Blocking),
      dl_(std::move(o.Dial), std::move(o.TLS), o.Version) {
  dl_.pool = pool_;
  // Until SetPlan is called no kind is needed, so the scheduler downloads only what Update forces.
  plan_.Interval = defaultInterval;
  fetch_ = [this](rt::Context ctx, Kind k, std::string url) { return download(std::move(ctx), k, std::move(url)); };
}

Store::~Store() = default;

std::string Store::path(Kind k) const { return dir_ + "/" + std::string(FileName(k)); }

template <class F>
asio::awaitable<std::invoke_result_t<F>> Store::blocking(F fn) {
  // Without a pool fn runs on the calling loop and holds it up until it returns.
  if (pool_) co_return co_await rt::RunBlocking(*pool_, std::move(fn));
  co_return fn();
}

// The mutex covers only the test of held; the wait itself is a co_await, which the end of ctx also
// ends. An empty error means the caller owns the lock and must call unlock on every path.
asio::awaitable<Error> Store::lock(rt::Context ctx, Kind k) {
  kindLock& l = locks_[size_t(k)];
  for (;;) {
    {
      std::lock_guard g(l.m);
      if (!l.held) {
        l.held = true;
        co_return Error{};
      }
    }
    if (ctx.IsDone()) co_return ctx.Err();
    // Waking does not grant the lock: another caller may set held first, so the loop tests it
    // again.
    auto woke = co_await (l.freed.Ready() || ctx.Done());
    if (woke.index() == 1) co_return ctx.Err();
    l.freed.TryTake();
  }
}

void Store::unlock(Kind k) {
  kindLock& l = locks_[size_t(k)];
  {
    std::lock_guard g(l.m);
    l.held = false;
  }
  l.freed.Notify();
}

// Keeps the size and time of the bad file, so that Status and due can tell whether it is still the
// one on disk. Takes mu_ itself, so the caller must not hold it.
void Store::markBad(Kind k, const Error& err) {
  fileInfo fi = statFile(path(k));
  std::lock_guard g(mu_);
  fileState& f = files_[size_t(k)];
  f.index.reset();
  f.bad = reason(err);
  if (fi.ok) {
    f.badSize = fi.size;
    f.badMod = fi.mod;
  }
}

// Calls for one kind run one after the other, so the second finds the index already built. fn and
// out are optional; out is set before fn runs and is filled even when fn fails.
asio::awaitable<Error> Store::open(rt::Context ctx, Kind k, openFn fn, std::shared_ptr<const geo::Index>* out) {
  if (size_t(k) >= Kinds) co_return ErrAbsent;
  if (Error err = co_await lock(ctx, k)) co_return err;
  bool readsAgain = false;
  auto work = [&]() -> Error {
    auto m = mapFile(path(k));
    if (!m) {
      // A missing file is an ordinary state and is not marked bad; other mapping errors are.
      if (errs::Is(m.error(), std::errc::no_such_file_or_directory)) return ErrAbsent;
      markBad(k, m.error());
      return errs::Errorf("%w: %w", ErrUnreadable, m.error());
    }
    std::shared_ptr<const geo::Index> ix;
    {
      std::lock_guard g(mu_);
      ix = files_[size_t(k)].index;
    }
    if (!ix || ix->Size != m->size || ix->ModTime != m->mod) {
      auto built = buildIndex([&] { return ctx.Err(); }, k, *m);
      if (!built) {
        // A build cut short by ctx says nothing about the file.
        if (!ctx.IsDone()) markBad(k, built.error());
        return built.error();
      }
      ix = std::make_shared<const geo::Index>(std::move(*built));
      std::lock_guard g(mu_);
      fileState& f = files_[size_t(k)];
      // A Compile made while the file was bad holds none of its matchers, so the recovery is
      // announced below.
      readsAgain = !f.bad.empty();
      f.index = ix;
      f.bad.clear();
    }
    if (out) *out = ix;
    if (!fn) return {};
    return guarded(*m, [&] { return fn(*ix, m->data()); });
  };
  Error err;
  try {
    err = co_await blocking(work);
  } catch (...) {
    // No guard object releases this lock. If it stayed held, later opens of this kind would wait
    // until their ctx ended.
    unlock(k);
    throw;
  }
  unlock(k);
  if (readsAgain && onReplace_) onReplace_(k);
  co_return err;
}

asio::awaitable<Result<std::shared_ptr<const geo::Index>>> Store::Index(rt::Context ctx, Kind k) {
  std::shared_ptr<const geo::Index> ix;
  if (Error err = co_await open(ctx, k, nullptr, &ix)) co_return err;
  co_return ix;
}

FileStatus Store::Status(Kind k) {
  FileStatus st;
  if (size_t(k) >= Kinds) return st;
  fileInfo fi = statFile(path(k));
  std::lock_guard g(mu_);
  const fileState& f = files_[size_t(k)];
  st.Needed = plan_.Needed[size_t(k)];
  st.Updating = f.downloading;
  st.LastError = f.lastErr;
  if (!fi.ok || !fi.regular) return st;
  st.Present = true;
  st.Size = fi.size;
  st.UpdatedAt = std::chrono::duration_cast<std::chrono::milliseconds>(fi.mod.time_since_epoch()).count();
  // The cached index and the recorded fault count only while they describe the file on disk. A
  // file rewritten since shows neither until it is opened again.
  if (f.index && f.index->Size == fi.size && f.index->ModTime == fi.mod) st.Categories = f.index->Categories.size();
  if (!f.bad.empty() && f.badSize == fi.size && f.badMod == fi.mod) st.Unreadable = f.bad;
  return st;
}

// Returns only the first problem that applies, so the order is a ranking: no file, an unreadable
// one, a failed update, missing categories, then limits.
Problem Store::Diagnose(Kind k, const FileStatus& st, const Report& r) const {
  std::string_view name = FileName(k);
  if (!st.Needed) return {};
  if (!st.Present) {
    // No download has failed yet, so there is nothing to report.
    if (st.LastError.empty()) return {};
    return {"download", clip(gofmt::Sprintf("%s cannot be downloaded: %s", name, st.LastError))};
  }
  if (!st.Unreadable.empty()) return {"unreadable", clip(gofmt::Sprintf("%s is unreadable: %s", name, st.Unreadable))};
  if (!r.Unreadable.empty()) return {"unreadable", clip(gofmt::Sprintf("%s is unreadable: %s", name, r.Unreadable))};
  if (!st.LastError.empty())
    return {"update", clip(gofmt::Sprintf("updating %s failed, the older file is in use: %s", name, st.LastError))};
  if (!r.Missing.empty()) return {"missing", clip(gofmt::Sprintf("%s does not hold %s", name, listRefs(r.Missing)))};
  if (!r.Excluded.empty())
    return {"limit", clip(gofmt::Sprintf("%s match nothing: past the %s compiled", listRefs(r.Excluded),
                                         k == Kind::IP ? "1,000,000 ranges" : "3,000,000 domains or 4096 Plain words"))};
  return {};
}

void Store::SetPlan(Plan p) {
  if (p.Interval <= rt::Duration::zero()) p.Interval = defaultInterval;
  {
    std::lock_guard g(mu_);
    // Compares with the old plan before overwriting it. The first plan has nothing to differ from;
    // without planned_ its URLs would count as changed and a fresh file would be fetched again.
    if (planned_) {
      for (size_t k = 0; k < Kinds; k++) {
        if (p.URL[k] == plan_.URL[k]) continue;
        files_[k].urlChanged = true;
        files_[k].failures = 0;
        files_[k].retryAt = {};
      }
    }
    plan_ = std::move(p);
    planned_ = true;
  }
  signal();
}

void Store::Update(Kind k) {
  if (size_t(k) >= Kinds) return;
  {
    std::lock_guard g(mu_);
    fileState& f = files_[size_t(k)];
    if (!f.downloading) {
      f.forced = true;
      f.failures = 0;
      f.retryAt = {};
    }
  }
  signal();
}

// Returns the time of the next download and whether it is due now; a zero time with false means
// none is planned. The caller holds mu_. A forced update ignores both Needed and the back-off. The
// back-off is tested before urlChanged, so a new URL that fails is also retried slowly.
std::pair<FileTime, bool> Store::due(Kind k, FileTime now) {
  fileState& f = files_[size_t(k)];
  if (f.forced) return {now, true};
  if (!plan_.Needed[size_t(k)]) return {{}, false};
  if (f.failures > 0 && now < f.retryAt) return {f.retryAt, false};
  if (f.urlChanged || f.failures > 0) return {now, true};
  fileInfo fi = statFile(path(k));
  if (!fi.ok || !fi.regular) return {now, true};
  if (!f.bad.empty() && fi.size == f.badSize && fi.mod == f.badMod) return {now, true};
  auto next = fi.mod + std::chrono::duration_cast<FileTime::duration>(plan_.Interval);
  // With a 24 h interval, a file written 22 h ago is next due in 2 h. A file dated in the future
  // fails the first test and is due at once.
  if (fi.mod <= now && next > now) return {next, false};
  return {now, true};
}

// Returns the time to the nearest planned download, at most maxWait. A running download adds no
// time of its own, because finish wakes the loop.
rt::Duration Store::schedule(rt::Context ctx, safe::Group& group, asio::any_io_executor ex) {
  FileTime now = clock_.Wall();
  rt::Duration wait = maxWait;
  std::lock_guard g(mu_);
  for (Kind k : {Kind::Site, Kind::IP}) {
    fileState& f = files_[size_t(k)];
    if (f.downloading) continue;
    auto [at, isDue] = due(k, now);
    if (isDue) {
      // Set under mu_ before the task starts, so a later pass cannot start the same download
      // twice.
      f.downloading = true;
      f.forced = false;
      // A copy, since SetPlan may change the plan meanwhile; finish compares the two.
      std::string url = plan_.URL[size_t(k)];
      group.Go("geo download " + std::string(String(k)), ex, [this, ctx, k, url]() -> asio::awaitable<void> {
        auto res = co_await fetch_(ctx, k, url);
        finish(ctx, k, url, res && *res, res ? Error{} : res.error());
      });
    } else if (at != FileTime{}) {
      wait = std::min(wait, std::chrono::duration_cast<rt::Duration>(at - now));
    }
  }
  return wait < rt::Duration::zero() ? rt::Duration::zero() : wait;
}

void Store::finish(rt::Context ctx, Kind k, const std::string& url, bool replaced, const Error& err) {
  int failures = 0;
  // An error after ctx has ended is a stop, neither counted nor logged.
  bool failed = err && !ctx.IsDone();
  {
    std::lock_guard g(mu_);
    fileState& f = files_[size_t(k)];
    f.downloading = false;
    // A result for a URL the plan has dropped leaves the counters alone. urlChanged stays set, so
    // the signal below gets the new URL fetched.
    if (url == plan_.URL[size_t(k)]) {
      if (!err) {
        f.failures = 0;
        f.retryAt = {};
        f.lastErr.clear();
        f.urlChanged = false;
      } else if (failed) {
        f.failures++;
        f.retryAt = clock_.Wall() + std::chrono::duration_cast<FileTime::duration>(backoff(f.failures));
        f.lastErr = reason(err);
      }
    }
    failures = f.failures;
  }
  if (failed)
    log_.Warn("geo download failed", "file", FileName(k), "url", RedactURL(url), "err", reason(err), "failures",
              failures);
  if (replaced && onReplace_) onReplace_(k);
  signal();
}

asio::awaitable<void> Store::Run(rt::Context ctx) {
  safe::Group group("geo downloads", clock_);
  auto ex = co_await asio::this_coro::executor;
  for (Kind k : {Kind::Site, Kind::IP}) ::unlink((path(k) + ".tmp").c_str());
  std::exception_ptr crash;
  try {
    while (!ctx.IsDone()) {
      // The wait is counted from when schedule read the time, not from when
      // the sleep begins.
      const rt::TimePoint at = clock_.Now();
      rt::Duration wait = schedule(ctx, group, ex);
      auto woke = co_await (wake_.Ready() || clock_.SleepUntil(at + wait) || ctx.Done());
      if (woke.index() == 0) wake_.TryTake();
    }
  } catch (...) {
    // A catch block cannot contain co_await, so the exception is kept until the downloads, which
    // use this store, have ended.
    crash = std::current_exception();
  }
  co_await group.Wait();
  if (crash) std::rethrow_exception(crash);
}

// One walk finds the raw entries of all wanted categories; then each reference, in the order
// given, is checked against the budgets and reused or compiled. Results go straight into set, so
// Compile must clear the kind when this fails.
Error Store::compileKind(const rt::Context& ctx, Set& set, const geo::Index& ix, Bytes bytes, const Set* prev,
                         const std::vector<Ref>& refs) {
  Kind k = ix.Kind;
  // Equal hashes mean equal content, so matchers of prev still hold. One that prev lacks, perhaps
  // because it was excluded, is compiled.
  bool reuse = prev && prev->indexed[size_t(k)] && prev->sha[size_t(k)] == ix.SHA256;
  std::map<std::string, Bytes, std::less<>> wanted;
  for (const Ref& r : refs) wanted.emplace(r.Category, Bytes{});
  std::map<std::string, bool, std::less<>> found;
  std::string code;
  Error err = walkList(bytes, [&](Bytes entry) -> Error {
    Bytes raw;
    if (!entryCode(entry, raw) || raw.empty() || raw.size() > maxCodeLen) return {};
    code.assign(asText(raw));
    lowerInPlace(code);
    auto it = wanted.find(code);
    // If several entries share a code, the first one wins.
    if (it != wanted.end() && !found[code]) {
      found[code] = true;
      it->second = entry;
    }
    return {};
  });
  if (err) return err;
  CancelCheck cancel = [&] { return ctx.Err(); };
  Report& rep = set.reports[size_t(k)];
  for (const Ref& r : refs) {
    auto cost = ix.Cost(r.Category, r.Attr);
    auto it = wanted.find(r.Category);
    if (!cost || !found[r.Category]) {
      rep.Missing.push_back(r);
      continue;
    }
    uint64_t& total = k == Kind::IP ? set.ranges : set.domains;
    uint64_t limit = k == Kind::IP ? maxRanges_ : maxDomains_;
    uint64_t words = k == Kind::IP ? 0 : ix.Words(r.Category, r.Attr);
    // Going past a limit skips this reference only. With a limit of 11 and costs 5, 10, 2 and 5,
    // the first fits, 15 is refused, 7 fits and 12 is refused.
    if (total + *cost > limit || set.words + words > maxWords_) {
      rep.Excluded.push_back(r);
      continue;
    }
    total += *cost;
    set.words += words;
    if (k == Kind::IP) {
      std::shared_ptr<const IPCategory> m = reuse ? prev->IP(r.Category) : nullptr;
      if (!m) {
        auto c = compileIP(cancel, it->second);
        if (!c) return c.error();
        m = *c;
      }
      set.ip[r.Category] = m;
    } else {
      std::shared_ptr<const SiteCategory> m = reuse ? prev->Site(r.Category, r.Attr) : nullptr;
      if (!m) {
        auto c = compileSite(cancel, it->second, r.Attr, *cost);
        if (!c) return c.error();
        m = *c;
      }
      set.site[{r.Category, r.Attr}] = m;
    }
  }
  // Set last, so a later Compile reuses matchers from this set only if the whole kind went
  // through.
  set.indexed[size_t(k)] = true;
  set.sha[size_t(k)] = ix.SHA256;
  return {};
}

asio::awaitable<Result<std::shared_ptr<const Set>>> Store::Compile(rt::Context ctx, std::vector<Ref> refs,
                                                                   std::shared_ptr<const Set> prev) {
  auto set = std::make_shared<Set>();
  std::array<std::vector<Ref>, Kinds> byKind;
  for (Ref r : refs) {
    // Dropped without a report.
    if (size_t(r.Kind) >= Kinds || (r.Kind == Kind::IP && !r.Attr.empty())) continue;
    lowerInPlace(r.Category);
    lowerInPlace(r.Attr);
    auto& list = byKind[size_t(r.Kind)];
    // Compared after lower-casing, so "A" and "a" are charged to the budget once.
    if (std::find(list.begin(), list.end(), r) == list.end()) list.push_back(std::move(r));
  }
  for (Kind k : {Kind::Site, Kind::IP}) {
    const auto& list = byKind[size_t(k)];
    if (list.empty()) continue;
    Set* s = set.get();
    const Set* p = prev.get();
    openFn compile = [&, s, p](const geo::Index& ix, Bytes b) { return compileKind(ctx, *s, ix, b, p, list); };
    Error err = co_await open(ctx, k, std::move(compile), nullptr);
    Report& rep = set->reports[size_t(k)];
    if (!err) {
      rep.Present = true;
    } else if (!errs::Is(err, ErrAbsent)) {
      if (ctx.IsDone()) co_return ctx.Err();
      // Also drops the Missing and Excluded entries gathered before the failure.
      rep = Report{};
      rep.Present = true;
      rep.Unreadable = reason(err);
      // A kind that failed half way keeps none of its matchers.
      if (k == Kind::IP) {
        set->ip.clear();
        set->ranges = 0;
      } else {
        set->site.clear();
        set->domains = 0;
        set->words = 0;
      }
    }
  }
  co_return std::shared_ptr<const Set>(std::move(set));
}

}  // namespace vrx::geo
