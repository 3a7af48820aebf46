// The geo data store: keeps geosite.dat and geoip.dat current on a
// schedule, indexes them from read-only views, compiles the categories the
// rules name, and says what is wrong with a file.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "engine/internal/geo/download.h"
#include "engine/internal/geo/index.h"
#include "engine/internal/geo/matcher.h"
#include "engine/internal/logx/logger.h"
#include "engine/internal/rt/context.h"
#include "engine/internal/rt/signal.h"
#include "engine/internal/safe/safe.h"

namespace vrx::geo {

namespace asio = boost::asio;

inline const Error ErrAbsent = errs::New("geo: file absent");

inline constexpr rt::Duration defaultInterval = std::chrono::hours(24);
inline constexpr rt::Duration maxWait = std::chrono::hours(1);
inline constexpr rt::Duration maxBackoff = std::chrono::hours(1);
inline constexpr size_t maxText = 256;

struct Options {
  std::string Dir;      // holds both files
  std::string Version;  // for the download's User-Agent
  DialFunc Dial;        // every connection of a download
  // TLS client settings; absent: TLS 1.2 at least, the system's roots.
  std::shared_ptr<asio::ssl::context> TLS;
  logx::Logger* Logger = nullptr;         // absent: the default logger
  std::function<void(Kind)> OnReplace;    // a file was replaced or reads again
  rt::Clock* Clock = nullptr;             // absent: the real clock
  asio::thread_pool* Blocking = nullptr;  // mapping and indexing; absent: on the caller's loop
};

struct Plan {
  std::array<bool, Kinds> Needed{};
  std::array<std::string, Kinds> URL;
  rt::Duration Interval{};  // zero or less: 24 h
};

struct FileStatus {
  bool Needed = false;
  bool Present = false;
  bool Updating = false;
  int64_t UpdatedAt = 0;  // Unix milliseconds
  int64_t Size = 0;
  size_t Categories = 0;
  std::string Unreadable;
  std::string LastError;
};

struct Problem {
  std::string Kind;  // "download", "unreadable", "update", "missing", "limit"; empty: none
  std::string Text;
};

class Store {
 public:
  // Nothing is read or started.
  explicit Store(Options o);
  ~Store();

  // The scheduler; returns when ctx ends, after its downloads have ended.
  asio::awaitable<void> Run(rt::Context ctx);
  void SetPlan(Plan p);
  // A download of that file now.
  void Update(Kind k);
  FileStatus Status(Kind k);
  // The index of the file on disk, built when the cached one is stale.
  asio::awaitable<Result<std::shared_ptr<const geo::Index>>> Index(rt::Context ctx, Kind k);
  // Compiles the named categories. Only the end of ctx fails it.
  asio::awaitable<Result<std::shared_ptr<const Set>>> Compile(rt::Context ctx, std::vector<Ref> refs,
                                                              std::shared_ptr<const Set> prev);
  Problem Diagnose(Kind k, const FileStatus& st, const Report& r) const;

  // The scheduler's download operation: replaced flag or error.
  using FetchFunc = std::function<asio::awaitable<Result<bool>>(rt::Context, Kind, std::string)>;
  // For tests: another download operation, other budgets and times.
  void setFetch(FetchFunc f) { fetch_ = std::move(f); }
  void setBudgets(uint64_t domains, uint64_t words, uint64_t ranges) {
    maxDomains_ = domains;
    maxWords_ = words;
    maxRanges_ = ranges;
  }
  downloader& dl() { return dl_; }
  // The scheduler's download of one file (its fetch, unless a test set
  // another): replaced, up to date, or failed with the file untouched.
  asio::awaitable<Result<bool>> download(rt::Context ctx, Kind k, std::string url);

 private:
  struct fileState {
    std::shared_ptr<const geo::Index> index;
    std::string bad;
    int64_t badSize = 0;
    FileTime badMod{};
    bool downloading = false, forced = false, urlChanged = false;
    int failures = 0;
    FileTime retryAt{};
    std::string lastErr;
  };
  // A lock of one kind that a waiter may give up when its context ends.
  struct kindLock {
    std::mutex m;
    bool held = false;
    rt::Signal freed;
  };
  using openFn = std::function<Error(const geo::Index&, Bytes)>;

  asio::awaitable<Error> lock(rt::Context ctx, Kind k);
  void unlock(Kind k);
  asio::awaitable<Error> open(rt::Context ctx, Kind k, openFn fn, std::shared_ptr<const geo::Index>* out);
  void markBad(Kind k, const Error& err);
  std::string path(Kind k) const;
  void signal() { wake_.Notify(); }
  rt::Duration schedule(rt::Context ctx, safe::Group& g, asio::any_io_executor ex);
  std::pair<FileTime, bool> due(Kind k, FileTime now);
  void finish(rt::Context ctx, Kind k, const std::string& url, bool replaced, const Error& err);
  Error compileKind(const rt::Context& ctx, Set& set, const geo::Index& ix, Bytes bytes, const Set* prev,
                    const std::vector<Ref>& refs);

  // The download's side (download.cc).
  asio::awaitable<Error> touch(rt::Context ctx, Kind k);
  asio::awaitable<Error> replace(rt::Context ctx, Kind k, std::string tmp, geo::Index ix);
  template <class F>
  asio::awaitable<std::invoke_result_t<F>> blocking(F fn);

  std::string dir_;
  logx::Logger& log_;
  std::function<void(Kind)> onReplace_;
  rt::Clock& clock_;
  asio::thread_pool* pool_;
  std::array<kindLock, Kinds> locks_;
  downloader dl_;
  FetchFunc fetch_;
  uint64_t maxDomains_ = MaxCompiledDomains, maxWords_ = MaxCompiledWords, maxRanges_ = MaxCompiledRanges;
  rt::Signal wake_;
  std::mutex mu_;
  std::array<fileState, Kinds> files_;
  Plan plan_;
  bool planned_ = false;
};

// 1 min doubling per failure, at most 1 h.
rt::Duration backoff(int failures) noexcept;
// The error's text without "geo: file unreadable: " and "geo: ", clipped.
std::string reason(const Error& err);
// At most 256 bytes, never splitting a character.
std::string clip(std::string s);
// The first four references, then " and N more".
std::string listRefs(const std::vector<Ref>& refs);

}  // namespace vrx::geo
