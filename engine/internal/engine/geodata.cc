/*
 * Keeps the rules and the DNS hub supplied with compiled geo categories, and carries the store's
 * downloads as flows of the engine. A new configuration enters through apply on the actor's task,
 * which recompiles what changed against the set at hand and queues the list of categories.
 * compileLoop takes that list in the background, leaves one result in done_ and pokes the actor,
 * whose settle publishes the set and lets swap decide what to rebuild. queue_ and done_ cross
 * between the tasks under their own mutexes, while refs_ belongs to the actor alone. geoDial
 * stands apart: it asks the dispatcher for an upstream and gives the store one end of a loopback
 * pair.
 */
#include "engine/internal/engine/geodata.h"

#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "engine/internal/engine/dispatch.h"
#include "engine/internal/engine/engine.h"
#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/inbound/errors.h"
#include "engine/internal/netconn/tcp.h"
#include "engine/internal/relay/relay.h"
#include "engine/internal/rt/quiet.h"
#include "engine/internal/wire/addr.h"

namespace vrx::engine {

using namespace boost::asio::experimental::awaitable_operators;

// If the references cannot be listed, no file is marked as needed, but the URLs and the interval
// are still filled in. A single rule naming geoip:nl gives Needed = {false, true}, the site file
// coming first.
geo::Plan geoPlan(const config::Engine& cfg) {
  geo::Plan p;
  if (auto refs = cfg.GeoRefs()) {
    for (const auto& r : *refs)
      p.Needed[size_t(r.Kind == policy::GeoKind::GeoIP ? geo::Kind::IP : geo::Kind::Site)] = true;
  }
  p.URL[size_t(geo::Kind::Site)] = cfg.Settings.GeoSiteURL;
  p.URL[size_t(geo::Kind::IP)] = cfg.Settings.GeoIPURL;
  p.Interval = std::chrono::duration_cast<rt::Duration>(cfg.Settings.GeoUpdateInterval);
  return p;
}

// Keeps the order of the references, because settle compares whole lists and a reordered one would
// count as different. The attribute is carried for site categories only.
std::vector<geo::Ref> geoStoreRefs(const std::vector<policy::GeoRef>& refs) {
  std::vector<geo::Ref> out;
  out.reserve(refs.size());
  for (const auto& r : refs) {
    if (r.Kind == policy::GeoKind::GeoIP) out.push_back(geo::Ref{geo::Kind::IP, r.Name, ""});
    else out.push_back(geo::Ref{geo::Kind::Site, r.Name, r.Attr});
  }
  return out;
}

std::shared_ptr<const policy::IPMatcher> geoView::IP(const policy::GeoRef& ref) const {
  if (!set_) return nullptr;
  return set_->IP(ref.Name);
}

std::shared_ptr<const policy::SiteMatcher> geoView::Site(const policy::GeoRef& ref) const {
  if (!set_) return nullptr;
  return set_->Site(ref.Name, ref.Attr);
}

// Compares matchers by pointer, not by content, so equal data held in two separate matchers counts
// as a change. A category absent from both sets is null on both sides and counts as the same; an
// empty list gives true.
bool sameCategories(const geo::Set* a, const geo::Set* b, const std::vector<policy::GeoRef>& refs) {
  for (const auto& r : refs) {
    if (r.Kind == policy::GeoKind::GeoIP) {
      auto ma = a ? a->IP(r.Name) : nullptr;
      auto mb = b ? b->IP(r.Name) : nullptr;
      if (ma != mb) return false;
    } else {
      auto ma = a ? a->Site(r.Name, r.Attr) : nullptr;
      auto mb = b ? b->Site(r.Name, r.Attr) : nullptr;
      if (ma != mb) return false;
    }
  }
  return true;
}

// Overwrites the list rather than queueing behind it: after want(A) and want(B), next() yields B
// and then nothing. The signal is sent after the lock is released, so the woken task does not run
// into it.
void geoQueue::want(std::vector<geo::Ref> refs) {
  {
    std::lock_guard lock(mu_);
    refs_ = std::move(refs);
    asked_ = true;
    pending_ = true;
  }
  wake.Notify();
}

void geoQueue::again() {
  {
    std::lock_guard lock(mu_);
    // Before the first want() there is no list to repeat, so the wake that follows finds next()
    // empty.
    if (asked_) pending_ = true;
  }
  wake.Notify();
}

std::optional<std::vector<geo::Ref>> geoQueue::next() {
  std::lock_guard lock(mu_);
  if (!pending_) return std::nullopt;
  pending_ = false;
  // Returns a copy; refs_ has to stay for a later again().
  return refs_;
}

namespace {

geo::Options storeOptions(const geoOptions& o, logx::Logger& log, geoQueue& q) {
  geo::Options s;
  s.Dir = o.Dir + "/geo";
  s.Version = o.Version;
  s.Dial = o.Dial;
  s.TLS = o.TLS;
  s.Logger = &log;
  // The callback holds the queue by reference, so the queue must outlive the store. geoData
  // ensures this by declaring queue_ before store_.
  s.OnReplace = [&q](geo::Kind) { q.again(); };
  s.Clock = o.Clock;
  s.Blocking = o.Blocking;
  return s;
}

}  // namespace

geoData::geoData(geoOptions o)
    : log_(o.Log ? *o.Log : logx::Discard()), o_(std::move(o)), store_(storeOptions(o_, log_, queue_)) {}

geoData::~geoData() = default;

// Both tasks keep raw pointers into this object, so the group must have finished them before it is
// destroyed.
void geoData::start(rt::Context ctx, safe::Group& g, boost::asio::any_io_executor ex) {
  auto* store = &store_;
  g.Loop(ctx, "geo store", ex, [store](rt::Context c) { return store->Run(c); });
  g.Loop(ctx, "geo compile", ex, [this](rt::Context c) { return compileLoop(c); });
}

void geoData::apply(const config::Engine& cfg, bool rulesChanged, bool dnsChanged) {
  store_.SetPlan(geoPlan(cfg));
  if (auto refs = cfg.GeoRefs(); !refs) {
    // On this path refs_ and the queue keep the previous list, so a result already under way for
    // it is still accepted.
    log_.Error("the geo categories of the rules could not be listed; the compiled ones stay", "err", refs.error());
  } else {
    refs_ = geoStoreRefs(*refs);
    queue_.want(refs_);
  }
  // Changed rules are compiled now against the categories already at hand;
  // a category named for the first time matches nothing until its set
  // arrives.
  auto cur = current();
  // The same set stands on both sides, so no category can differ: a rebuild here comes from the
  // two flags or from references that cannot be listed.
  swap(cfg, cur.get(), cur, rulesChanged, dnsChanged);
}

void geoData::settle(const config::Engine& cfg) {
  std::optional<geoResult> r;
  {
    std::lock_guard lock(doneMu_);
    r.swap(done_);
  }
  if (!r) return;
  // Sent before the stale check, since compileLoop waits for this hand-over even when the result
  // is then dropped.
  taken_.Notify();
  // A newer list is on its way: this result is stale.
  if (r->refs != refs_) return;
  // Holds the old set alive for the comparison in swap, after set_ has let go of it.
  auto prev = current();
  std::atomic_store(&set_, r->set);
  swap(cfg, prev.get(), r->set, false, false);
}

void geoData::swap(const config::Engine& cfg, const geo::Set* prev, std::shared_ptr<const geo::Set> next,
                   bool rulesChanged, bool dnsChanged) {
  auto ruleRefs = policy::GeoRefs(cfg.Rules, {});
  // Rules and DNS lists are judged separately, each by its own references, so a changed category
  // used only by DNS leaves the rules alone. References that cannot be listed count as changed.
  if (rulesChanged || !ruleRefs || !sameCategories(prev, next.get(), *ruleRefs)) {
    geoView view(next);
    auto rules = policy::Compile(cfg.Rules, cfg.Settings.DefaultAction, &view);
    if (!rules) log_.Error("compiling the new rules failed; the old ones stay", "err", rules.error());
    else if (o_.InstallRules) o_.InstallRules(std::move(*rules));
  }
  if (!o_.ApplyDNS) return;
  auto lists = cfg.DNSDomainLists();
  auto dnsRefs = policy::GeoRefs({}, lists);
  if (dnsChanged || !dnsRefs || !sameCategories(prev, next.get(), *dnsRefs))
    o_.ApplyDNS(cfg, std::make_shared<geoView>(next));
}

asio::awaitable<void> geoData::compileLoop(rt::Context ctx) {
  for (;;) {
    co_await (ctx.Done(rt::Quiet) || queue_.wake.Ready(rt::Quiet));
    if (ctx.IsDone()) co_return;
    // Taken before the queue is drained. Taken afterwards, it could swallow the wake of a list
    // that arrived just after the last next().
    queue_.wake.TryTake();
    while (auto refs = queue_.next()) {
      auto set = co_await store_.Compile(ctx, *refs, current());
      if (ctx.IsDone()) co_return;
      if (!set) {
        log_.Warn("compiling the geo categories the rules name failed; the compiled ones stay until the rules or a "
                  "geo file change",
                  "err", set.error());
        // The failed list is not retried by itself; next() yields again only after a want() or
        // again().
        continue;
      }
      {
        std::lock_guard lock(doneMu_);
        done_ = geoResult{std::move(*refs), std::move(*set)};
      }
      // Clears a signal left from an earlier hand-over. If the actor has already taken this
      // result, its signal may go too, which is harmless because the loop below looks at done_
      // before it waits.
      taken_.TryTake();
      if (o_.Poke) o_.Poke();
      // Hand-over: the next list is compiled once the actor took this one.
      for (;;) {
        {
          std::lock_guard lock(doneMu_);
          if (!done_) break;
        }
        co_await (ctx.Done(rt::Quiet) || taken_.Ready(rt::Quiet));
        if (ctx.IsDone()) co_return;
        taken_.TryTake();
      }
    }
  }
}

std::array<geoData::fileView, geo::Kinds> geoData::status() {
  std::array<fileView, geo::Kinds> out;
  // Read once, so that both kinds are diagnosed against the same set.
  auto set = current();
  for (size_t i = 0; i < geo::Kinds; i++) {
    auto k = geo::Kind(i);
    out[i].file = store_.Status(k);
    geo::Report empty;
    out[i].problem = store_.Diagnose(k, out[i].file, set ? set->Report(k) : empty);
  }
  return out;
}

}  // namespace vrx::engine

// Downloads as the engine's own flows.

namespace vrx::engine {

namespace {

flow::Process ownProcess() {
  flow::Process p;
  p.PID = uint32_t(::getpid());
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n > 0) {
    // readlink returns a length and writes no terminator, so the buffer is cut to size here. If it
    // fails, path and name stay empty and only the PID is set.
    buf.resize(size_t(n));
    p.Path = buf;
    auto slash = buf.rfind('/');
    p.Name = slash == std::string::npos ? buf : buf.substr(slash + 1);
  }
  return p;
}

// "host:port" or "[v6]:port", as Go splits it.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view a) {
  auto fail = [&](std::string_view why) { return errs::New(fmt::format("address {}: {}", a, why)); };
  // The last colon separates the port: "[::1]:443" gives "::1" and "443", whereas "::1:443" is
  // refused below because its host part still holds colons. The port text is left for the caller
  // to check.
  auto colon = a.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = a.substr(0, colon), port = a.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return fail("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return fail("too many colons in address");
  }
  return std::pair{std::string(host), std::string(port)};
}

}  // namespace

asio::awaitable<Result<asio::ip::tcp::socket>> geoDial(dispatcher* d, safe::Group* g, rt::Context relayCtx,
                                                       Context ctx, std::string network, std::string address) {
  if (!d || relayCtx.IsDone()) co_return errGeoNotRunning;
  if (network != "tcp" && network != "tcp4" && network != "tcp6")
    co_return errs::Errorf("engine: a geo download over %s", network);
  auto hp = splitHostPort(address);
  if (!hp) co_return hp.error();
  auto& [host, portText] = *hp;
  uint32_t port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // from_chars stops at the first character that is no digit, so "80x" is caught by the end check,
  // and 70000 fits the uint32_t but fails the range check.
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port > 65535)
    co_return errs::Errorf("engine: port %q: %w", portText,
                            errs::New(fmt::format("strconv.ParseUint: parsing {}: invalid syntax",
                                                  gofmt::Quote(portText))));
  for (auto& ch : host) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  auto dst = wire::HostAddr(host, uint16_t(port));
  if (!dst) co_return errs::Errorf("engine: %s: %w", address, dst.error());

  auto meta = flow::New(flow::TCP, flow::Geo, {}, {}, *dst);
  meta.Process = ownProcess();
  auto [up, err] = co_await d->own(ctx, std::nullopt, meta);
  if (err) {
    // A counter can come back even with an error, and each way out of this function has to close
    // it until the relay takes that over.
    if (up.Counter) up.Counter->Close();
    co_return err;
  }
  if (!up.Conn && !up.Stream) {
    if (up.Counter) up.Counter->Close();
    co_return inbound::ErrNoUpstream;
  }

  // The store reads over a TCP socket of its own: the upstream is relayed
  // to it over a loopback pair, which counts the flow's bytes as the
  // proxy's relays do and ends the stream or connection when the store
  // closes its socket.
  auto ex = co_await asio::this_coro::executor;
  // Gives up the upstream when the loopback pair cannot be set up; no relay exists yet that would
  // end it.
  auto fail = [&](const Error& e) -> Error {
    if (up.Conn) relay::Abort(up.Conn);
    if (up.Stream) up.Stream->Reset(wire::CodeCancelled);
    if (up.Counter) up.Counter->Close();
    return e;
  };
  boost::system::error_code bec;
  asio::ip::tcp::acceptor acc(ex);
  // Port 0 lets the system pick a free port, which the client then reads from local_endpoint().
  asio::ip::tcp::endpoint loop(asio::ip::address_v4::loopback(), 0);
  acc.open(loop.protocol(), bec);
  if (!bec) acc.bind(loop, bec);
  if (!bec) acc.listen(1, bec);
  if (bec) co_return fail(errs::FromCode(bec, "engine: geo download pair"));
  asio::ip::tcp::socket client(ex);
  // Connecting before accepting does not block: the system completes the connection from the
  // listen backlog, and async_accept then picks it up.
  auto [cec] = co_await client.async_connect(acc.local_endpoint(), rt::Quiet);
  if (cec) co_return fail(errs::FromCode(cec, "engine: geo download pair"));
  auto [aec, server] = co_await acc.async_accept(rt::Quiet);
  if (aec) co_return fail(errs::FromCode(aec, "engine: geo download pair"));
  netconn::ConnPtr app = netconn::StreamConn::New(std::move(server));
  // The relay outlives this call, so it owns copies of app and up and runs under relayCtx rather
  // than the dial's ctx. The captures live in the closure, which must therefore last as long as
  // the coroutine.
  auto relayIt = [relayCtx, g, app, up = up]() -> asio::awaitable<void> {
    if (up.Conn) co_await relay::Direct(relayCtx, *g, app, up.Conn, up.Counter);
    else co_await relay::Stream(relayCtx, *g, app, up.Stream, up.Counter);
    if (up.Counter) up.Counter->Close();
  };
  g->Go("geo download", ex, std::move(relayIt));
  co_return std::move(client);
}

// The engine's geo operations, through the components that keep the data.

std::array<GeoFileView, geo::Kinds> Engine::GeoStatus() {
  std::array<GeoFileView, geo::Kinds> out;
  auto* g = parts_->Geo();
  // Without geo data the caller gets default entries instead of an error. Serving() is not asked
  // here, unlike in the two operations below.
  if (!g) return out;
  auto st = g->status();
  for (size_t i = 0; i < geo::Kinds; i++) {
    out[i].Needed = st[i].file.Needed;
    out[i].Present = st[i].file.Present;
    out[i].Updating = st[i].file.Updating;
    out[i].UpdatedAt = st[i].file.UpdatedAt;
    out[i].Size = st[i].file.Size;
    out[i].Categories = int64_t(st[i].file.Categories);
    out[i].ProblemKind = st[i].problem.Kind;
    out[i].Problem = st[i].problem.Text;
  }
  return out;
}

// Success means the kinds were passed to the store, not that a download succeeded. An empty list
// succeeds without doing anything.
Result<void> Engine::GeoUpdate(const std::vector<geo::Kind>& kinds) {
  auto* g = parts_->Geo();
  if (!g || !Serving()) return errGeoNotRunning;
  for (auto k : kinds) g->update(k);
  return {};
}

asio::awaitable<Result<std::shared_ptr<const geo::Index>>> Engine::GeoIndex(rt::Context ctx, geo::Kind k) {
  auto* g = parts_->Geo();
  if (!g || !Serving()) co_return errGeoNotRunning;
  co_return co_await g->index(std::move(ctx), k);
}

}  // namespace vrx::engine
