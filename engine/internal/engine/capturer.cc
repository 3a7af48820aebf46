/*
 * Brings the packet capture up while it is wanted, and again after it fails or stops. set and
 * retry only record wishes under mu_ and wake run, the loop that calls up and down; status reads
 * what these publish under the same lock. up opens the adapter, starts the packet task, sets the
 * leak filters and then adds the routes; abort undoes this for failed and ended runs alike. The
 * fake-address table, DNS server and pinger outlast the single run, and the table is loaded at
 * construction and saved by the loop.
 */
#include "engine/internal/engine/capturer.h"

#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/internal/config/atomic.h"
#include "engine/internal/config/read.h"
#include "engine/internal/outbound/bind.h"
#include "engine/internal/outbound/dnsclient.h"
#include "engine/internal/routes/routes.h"
#include "engine/internal/rt/quiet.h"
#include "engine/internal/safe/safe.h"

namespace vrx::engine {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// The largest fake-address file the table writes, with room to spare.
constexpr size_t fakeIPFileMax = 8 << 20;

// Text that does not parse gives an empty prefix, not an error, so this suits only the built-in
// constants it is called with.
tun::Prefix capturePrefix(std::string_view text) {
  auto p = tun::ParsePrefix(text);
  return p ? *p : tun::Prefix{};
}

class adapterDevice final : public captureDevice {
 public:
  explicit adapterDevice(std::unique_ptr<tun::Adapter> a) : a_(std::move(a)) {}
  asio::awaitable<Error> Close() override { return a_->Close(); }
  int MTU() const override { return a_->MTU(); }
  asio::awaitable<Error> Read(PacketFn fn) override { return a_->Read(std::move(fn)); }
  Error Write(std::span<const uint8_t> packet) override { return a_->Write(packet); }
  bool Offload() const override { return a_->Offload(); }
  Error WriteSegments(std::span<uint8_t> packet, uint16_t segment) override {
    return a_->WriteSegments(packet, segment);
  }
  Result<bool> AddRoutes(std::span<const tun::Prefix> prefixes) override { return a_->AddRoutes(prefixes); }
  uint64_t LUID() const override { return a_->LUID(); }

 private:
  std::unique_ptr<tun::Adapter> a_;
};

class filterSession final : public closer {
 public:
  explicit filterSession(std::unique_ptr<wfp::Session> s) : s_(std::move(s)) {}
  Error Close() override { return s_->Close(); }

 private:
  std::unique_ptr<wfp::Session> s_;
};

Result<std::string> executablePath() {
  std::string buf(4096, '\0');
  // readlink writes no terminating zero and returns the length, so the buffer is cut to that
  // length below.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return errs::PathError(errno, "readlink", "/proc/self/exe");
  buf.resize(size_t(n));
  return buf;
}

}  // namespace

Result<std::shared_ptr<captureDevice>> openAdapter(tun::Options o, asio::any_io_executor ex,
                                                  std::shared_ptr<tun::DNSConfigurator> dns) {
  auto a = tun::Open(std::move(o), ex, std::move(dns));
  if (!a) return a.error();
  return std::shared_ptr<captureDevice>(std::make_shared<adapterDevice>(std::move(*a)));
}

captureSystem realCaptureSystem() {
  captureSystem s;
  s.open = [](tun::Options o, asio::any_io_executor ex) { return openAdapter(std::move(o), ex); };
  s.filter = [](wfp::Options o) -> Result<std::unique_ptr<closer>> {
    auto f = wfp::Open(o);
    if (!f) return f.error();
    return std::unique_ptr<closer>(std::make_unique<filterSession>(std::move(*f)));
  };
  s.flushDNS = [] { return tun::FlushSystemDNSCache(); };
  s.exclude = [](uint64_t luid) { routes::DefaultView().Exclude(luid); };
  s.refresh = []() -> Error {
    auto r = routes::DefaultView().Refresh();
    return r ? Error() : r.error();
  };
  s.networkDNS = [](bool on) { outbound::SetNetworkDNS(on); };
  return s;
}

std::string captureProblem(const Error& err) {
  if (errs::Is(err, tun::ErrAccessDenied)) return "requires administrator: the engine runs without the service";
  // Linux has no adapter library: the TUN driver stands in for it.
  if (errs::Is(err, tun::ErrDLLMissing)) return "library missing: " + err.Message();
  if (errs::Is(err, tun::ErrUnsupported)) return "capture is not supported on this platform";
  return "the adapter could not be created: " + err.Message();
}

// After one of these errors run sets no retry time and waits until asked_ changes; any other error
// is tried again after captureBackoff.
bool captureRefusal(const Error& err) {
  return errs::Is(err, tun::ErrAccessDenied) || errs::Is(err, tun::ErrDLLMissing) ||
         errs::Is(err, tun::ErrUnsupported);
}

// A last of zero gives captureRetryMin, because 0 * 2 is clamped up; each further failure doubles
// the wait until captureRetryMax caps it.
rt::Duration captureBackoff(rt::Duration last) { return std::clamp(last * 2, captureRetryMin, captureRetryMax); }

// One capture that came up.
struct capturer::captureRun {
  std::shared_ptr<captureDevice> dev;
  std::unique_ptr<closer> fw;
  std::shared_ptr<capture::Capture> cap;
  rt::Context ctx;
  rt::CancelFunc cancel;
  // Holds the packet task. abort waits for it before closing dev, which the task still uses until
  // it ends.
  std::unique_ptr<safe::Group> group;
  rt::Latch done;
  Error err;  // written before done closes
};

capturer::capturer(capturerOptions o)
    : log_(o.Log ? *o.Log : logx::Discard()),
      dir_(std::move(o.Dir)),
      sys_(std::move(o.Sys)),
      clock_(o.Clock ? *o.Clock : rt::RealClock()),
      ex_(o.Executor),
      packets_(o.Packets ? o.Packets : o.Executor),
      appPath_(std::move(o.AppPath)),
      base_(std::move(o.Base)) {
  auto skip = capturePrefix(captureAddr4).Masked();
  dns::TableOptions t;
  t.Pool4 = asio::ip::make_network_v4(std::string(capturePool4));
  t.Skip4 = asio::ip::make_network_v4(skip.String());
  t.Pool6 = asio::ip::make_network_v6(std::string(capturePool6));
  t.Max = fakeIPMax;
  t.Keep = fakeIPKeep;
  table_ = std::make_shared<dns::Table>(std::move(t));
  pinger_ = outbound::NewPinger(packets_);
  loadTable();
  dns::ServerOptions so;
  so.Table = table_;
  so.Resolver = std::move(o.Resolver);
  so.Log = &log_;
  so.Executor = packets_;
  server_ = std::make_shared<dns::Server>(std::move(so));
  base_.Names = capture::TableNames(table_);
  // The DNS server has the resolver's shape: hand it on through a small
  // forwarder that keeps the server alive.
  struct serverResolver final : capture::Resolver {
    std::shared_ptr<dns::Server> s;
    bool Query(std::span<const uint8_t> q, bool tcp, Respond respond) override {
      return s->Query(q, tcp, std::move(respond));
    }
  };
  auto fwd = std::make_shared<serverResolver>();
  fwd->s = server_;
  base_.Resolver = fwd;
  base_.Pinger = capture::OutboundPinger(pinger_);
  if (!base_.ResolveName) {
    // Points into server_, so the callback must not run after the server is gone; the forwarder in
    // the same options holds the server for as long as they exist.
    auto* res = &server_->Resolver();
    base_.ResolveName = [res](Context ctx, std::string network, std::string host) {
      return res->Lookup(std::move(ctx), std::move(network), std::move(host));
    };
  }
  if (!base_.Log) base_.Log = &log_;
  if (!base_.Clock) base_.Clock = &clock_;
}

capturer::~capturer() = default;

std::string capturer::path() const { return dir_ + "/" + std::string(fakeIPFile); }

// Runs in the constructor, once table_ exists. A missing file is normal on a first start and
// passes silently; other failures are logged and do not stop the construction.
void capturer::loadTable() {
  auto text = config::ReadFileBounded(path(), fakeIPFileMax);
  if (!text) {
    if (!errs::Is(text.error(), std::errc::no_such_file_or_directory))
      log_.Warn("the fake-IP table could not be read; it starts empty", "err", text.error());
    return;
  }
  size_t at = 0;
  const std::string& data = *text;
  // Hands out the file piece by piece and returns 0 at its end: 10 bytes read through an 8-byte
  // buffer come as 8, 2 and 0.
  dns::ByteReader r = [&](std::span<uint8_t> out) -> Result<size_t> {
    size_t n = std::min(out.size(), data.size() - at);
    std::memcpy(out.data(), data.data() + at, n);
    at += n;
    return n;
  };
  if (auto err = table_->Load(r))
    log_.Warn("the fake-IP table file is not valid; it starts empty", "err", err);
}

void capturer::saveTable() {
  if (!table_->Changed()) return;
  // The table is encoded in memory first, so an encoding error leaves the file on disk as it was.
  std::vector<uint8_t> buf;
  dns::ByteWriter w = [&](std::span<const uint8_t> b) -> Error {
    buf.insert(buf.end(), b.begin(), b.end());
    return {};
  };
  if (auto err = table_->Save(w)) {
    log_.Warn("the fake-IP table could not be encoded", "err", err);
    return;
  }
  if (auto wr = config::WriteFileAtomic(path(), buf, 0600); !wr)
    log_.Warn("the fake-IP table could not be written", "err", wr.error());
}

void capturer::set(bool want, bool enabled) {
  bool changed;
  {
    std::lock_guard lock(mu_);
    changed = want != want_ || enabled != enabled_;
    // Only the step from unwanted to wanted counts as a new request; a change of enabled alone
    // does not lift an earlier refusal.
    if (want && !want_) asked_++;
    if (!want) problem_.clear();
    want_ = want;
    enabled_ = enabled;
  }
  if (changed) wake_.Notify();
}

// Raising asked_ makes run try again after a refusal. It does not shorten a backoff that is still
// running, because run also checks next.
void capturer::retry() {
  bool want;
  {
    std::lock_guard lock(mu_);
    want = want_;
    if (want) asked_++;
  }
  if (want) wake_.Notify();
}

captureStatus capturer::status() const {
  captureStatus s;
  std::shared_ptr<capture::Capture> cur;
  {
    std::lock_guard lock(mu_);
    s.Enabled = enabled_;
    s.Active = active_;
    s.Problem = problem_;
    // The copied pointer keeps the capture alive while Stats runs outside the lock, even if down
    // resets cur_ in the meantime.
    cur = cur_;
  }
  if (s.Active) {
    s.MTU = captureMTU;
    s.Offload = offloadOn_;
  }
  if (cur) {
    auto st = cur->Stats();
    s.Connections = st.Connections;
    s.Associations = st.Associations;
  }
  return s;
}

// For failures that end the attempt. Problems the capture can live with are published by up
// itself, together with active_ set to true.
void capturer::report(std::string problem, const Error& err) {
  {
    std::lock_guard lock(mu_);
    active_ = false;
    problem_ = problem;
  }
  log_.Warn("the capture could not come up; SOCKS/HTTP keeps serving", "problem", problem, "err", err);
}

// Returns either a complete run or an error. Once the adapter is open, a fatal error goes through
// abort first, so the caller has nothing to clean up. Missing filters are not fatal, missing
// routes are.
asio::awaitable<Result<std::shared_ptr<capturer::captureRun>>> capturer::up(rt::Context ctx) {
  tun::Options ao;
  ao.Name = std::string(captureName);
  ao.MTU = captureMTU;
  ao.Addr4 = capturePrefix(captureAddr4);
  ao.Addr6 = capturePrefix(captureAddr6);
  for (auto d : captureDNS) ao.DNS.push_back(asio::ip::make_address(std::string(d)));
  ao.Log = &log_;
  ao.Offload = offload_;
  auto dev = sys_.open(ao, packets_);
  if (!dev && ao.Offload && errs::Is(dev.error(), tun::ErrOffloadRefused)) {
    // Without offload the capture moves less per CPU, but it runs.
    log_.Warn("the kernel refused the adapter's offload; the capture runs without it", "err", dev.error());
    // The member is cleared as well as the option, so later runs of this capturer open without
    // offload at once.
    offload_ = false;
    ao.Offload = false;
    dev = sys_.open(std::move(ao), packets_);
  }
  if (!dev) {
    report(captureProblem(dev.error()), dev.error());
    co_return dev.error();
  }
  auto r = std::make_shared<captureRun>();
  r->dev = std::move(*dev);
  // A child context lets abort stop this run alone while the loop's own context goes on.
  std::tie(r->ctx, r->cancel) = rt::WithCancel(ctx);
  r->group = std::make_unique<safe::Group>("capture run", clock_);
  // Takes the adapter out of the routing view before its routes exist; abort puts the view back
  // with 0.
  sys_.exclude(r->dev->LUID());

  auto o = base_;
  o.Device = r->dev;
  o.Addr4 = capturePrefix(captureAddr4);
  o.Addr6 = capturePrefix(captureAddr6);
  auto cap = capture::Capture::New(std::move(o));
  if (!cap) {
    report("the capture could not start: " + cap.error().Message(), cap.error());
    co_await abort(r);
    co_return cap.error();
  }
  r->cap = *cap;
  auto runIt = [r]() -> asio::awaitable<void> {
    r->err = co_await r->cap->Run(r->ctx);
    r->done.Close();
  };
  // The packet task is started before the routes are added, so that traffic is not sent to an
  // adapter nobody serves.
  r->group->Go("capture", packets_, std::move(runIt));

  std::string problem;
  Result<std::string> exe = appPath_.empty() ? executablePath() : Result<std::string>(appPath_);
  wfp::Options fo;
  fo.Mark = outbound::SocketMark();
  fo.AdapterLUID = r->dev->LUID();
  Error ferr;
  // An unknown executable path counts as a filter failure: the capture goes on without filters and
  // the status shows the problem.
  if (!exe) {
    ferr = exe.error();
  } else if (auto fw = sys_.filter(fo); !fw) {
    ferr = fw.error();
  } else {
    r->fw = std::move(*fw);
  }
  if (ferr) {
    problem = "DNS leak filters are not set: " + ferr.Message();
    log_.Error("the capture's leak filters could not be set; DNS of other interfaces may answer first", "err", ferr);
  }
  sys_.networkDNS(true);

  std::vector<tun::Prefix> routes;
  for (auto p : captureRoutes) routes.push_back(capturePrefix(p));
  auto v6 = r->dev->AddRoutes(routes);
  if (!v6) {
    report("the capture's routes could not be set: " + v6.error().Message(), v6.error());
    co_await abort(r);
    co_return v6.error();
  }
  // A false value means the adapter has no IPv6, so IPv6 is blocked by a second filter session.
  // This needs the first session; problem is therefore still empty here and no earlier text is
  // overwritten. If the second session fails, the first stays in force.
  if (!*v6 && r->fw) {
    fo.BlockIPv6 = true;
    if (auto fw = sys_.filter(fo); !fw) {
      problem = "IPv6 is not blocked: " + fw.error().Message();
      log_.Error("the adapter has no IPv6 and IPv6 could not be blocked", "err", fw.error());
    } else {
      // The new session is in force before the first one goes.
      r->fw->Close();
      r->fw = std::move(*fw);
    }
  }
  // Names cached before the capture would otherwise keep their old answers and not be asked
  // through it.
  if (auto err = sys_.flushDNS()) log_.Warn("the system DNS cache could not be flushed", "err", err);
  {
    // Published only now that the routes are in place. problem_ may hold text while active_ is
    // true, when the filters are incomplete.
    std::lock_guard lock(mu_);
    active_ = true;
    problem_ = problem;
    cur_ = r->cap;
    offloadOn_ = r->dev->Offload();
  }
  log_.Info("the capture is up", "mtu", captureMTU, "ipv6", *v6, "offload", r->dev->Offload());
  co_return r;
}

// Also takes a half-built run, with no filters or no packet task yet. The order matters: cancel,
// wait for the task, then close the device the task works on.
asio::awaitable<void> capturer::abort(std::shared_ptr<captureRun> r) {
  if (r->fw) r->fw->Close();
  r->cancel();
  co_await r->group->Wait();
  co_await r->dev->Close();
  sys_.networkDNS(false);
  // The exclusion is lifted before the refresh, so that the routing table is read again without
  // it.
  sys_.exclude(0);
  if (auto err = sys_.refresh()) log_.Warn("the routing table could not be read again after the capture", "err", err);
}

// The status is cleared first, so it no longer shows an active capture while the teardown is still
// waiting.
asio::awaitable<void> capturer::down(std::shared_ptr<captureRun> r) {
  {
    std::lock_guard lock(mu_);
    active_ = false;
    problem_.clear();
    cur_.reset();
  }
  co_await abort(r);
  // Answers cached during the capture can hold fake addresses, which lead nowhere once it is gone.
  if (auto err = sys_.flushDNS()) log_.Warn("the system DNS cache could not be flushed", "err", err);
  saveTable();
  log_.Info("the capture is down");
}

asio::awaitable<void> capturer::run(rt::Context ctx) {
  std::shared_ptr<captureRun> cur;
  std::optional<rt::TimePoint> retryAt;
  // The value of asked_ that was last refused. If asked_ is 3 and access is denied, this becomes 3
  // and no try follows until set or retry makes it 4.
  uint64_t refused = 0;
  // The earliest time for the next try; the zero value allows one at once. It outlives retryAt,
  // which only ends the wait below.
  rt::TimePoint next{};
  rt::Duration backoff{};
  auto nextSave = clock_.Now() + fakeIPEvery;
  rt::Latch never;
  // Whatever ends the loop, also an exception, leaves nothing up and the
  // table saved; the exception goes on to the restart loop after that.
  std::exception_ptr failed;
  try {
  for (;;) {
    bool want;
    uint64_t asked;
    {
      std::lock_guard lock(mu_);
      want = want_;
      asked = asked_;
    }
    auto now = clock_.Now();
    if (!want && cur) {
      co_await down(cur);
      cur.reset();
      next = {};
      backoff = {};
    } else if (want && !cur && refused != asked && now >= next) {
      retryAt.reset();
      auto r = co_await up(ctx);
      if (r) {
        cur = *r;
        backoff = {};
      } else if (captureRefusal(r.error())) {
        refused = asked;
      } else {
        backoff = captureBackoff(backoff);
        next = clock_.Now() + backoff;
        retryAt = next;
      }
    } else if (cur && cur->done.IsClosed()) {
      log_.Warn("the capture stopped by itself; it is brought up again", "err", cur->err);
      co_await down(cur);
      cur.reset();
      // A successful start reset backoff to zero, so a capture that stops by itself waits
      // captureRetryMin before the next try.
      backoff = captureBackoff(backoff);
      next = clock_.Now() + backoff;
      retryAt = next;
    }

    if (ctx.IsDone()) break;
    now = clock_.Now();
    // The wait ends at the next save or the next try, whichever is earlier. After a refusal there
    // is no retry time, so only the save limits it.
    auto due = nextSave;
    if (retryAt && *retryAt < due) due = *retryAt;
    auto left = due - now;
    if (left > rt::Duration::zero()) {
      // With no run up, a latch that is not closed takes the place of done, so the same wait
      // expression serves both cases.
      rt::Latch& done = cur ? cur->done : never;
      parked_ = true;
      parks_++;
      // The first of the four to finish ends the wait and cancels the others.
      co_await (ctx.Done(rt::Quiet) || wake_.Ready(rt::Quiet) || done.Wait(rt::Quiet) ||
                rt::QuietSleep(clock_, left));
      parked_ = false;
    }
    // Taken before the next pass reads want_ and asked_, so a change made after that read can
    // still wake the following wait.
    wake_.TryTake();
    now = clock_.Now();
    // A past retry time must go even if no try follows, for example when the capture is no longer
    // wanted; left would stay negative and the loop would spin without waiting.
    if (retryAt && now >= *retryAt) retryAt.reset();
    if (now >= nextSave) {
      nextSave = now + fakeIPEvery;
      saveTable();
    }
    if (ctx.IsDone()) break;
  }
  } catch (...) {
    // co_await is not allowed inside a catch handler, so the exception is kept and the teardown
    // happens below.
    failed = std::current_exception();
  }
  if (cur) co_await down(cur);
  // Covers an end with no run up; after down it does nothing unless the table has changed again.
  saveTable();
  if (failed) std::rethrow_exception(failed);
}

// The captures use both the server and the pinger, so this belongs after run has returned.
asio::awaitable<void> capturer::close() {
  co_await server_->Close();
  co_await pinger_->Close();
}

// Empty when the engine has no capturer, which differs from a capturer that is present but
// inactive.
std::optional<CaptureView> Engine::CaptureState() {
  auto* c = parts_->Capturer();
  if (!c) return std::nullopt;
  return c->status();
}

}  // namespace vrx::engine
