// The engine's methods against a fake engine whose Change runs the closure
// on a copy and then validates, compares and "saves" as the engine's actor
// does, and the event publisher on a fake clock.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/internal/config/read.h"
#include "engine/internal/geo/store.h"
#include "engine/internal/link/link.h"
#include "engine/internal/methods/flowlist.h"
#include "engine/internal/methods/flows.h"
#include "engine/internal/methods/dnsanswer.h"
#include "engine/internal/methods/handler.h"
#include "engine/internal/safe/safe.h"
#include "engine/internal/secret/seal.h"
#include "engine/internal/stats/public.h"

namespace vrx::methods {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A test sets these fields directly and then reads back what a method left in them. The methods
// see the object only through the Engine interface, so a refusal, an empty file or a slow index is
// arranged here and not in the handler.
class fakeEngine final : public Engine {
 public:
  // Guards cfg, st, nodes and the two counters, for the methods that lock it; it is mutable so
  // that the const readers can. info, snap and the journals are read without it, so set them
  // before the call that reads them.
  mutable std::mutex mu;
  config::Engine cfg = config::Defaults();
  bool readOnly = false;
  // Change wraps saveErr in ErrSave, and only for a change that has passed every earlier check.
  vrx::Error saveErr, refuse;  // refuse: what Change answers before running anything
  // Counts the changes that really replaced cfg: one that was refused, or that left the document
  // equal, does not count.
  int writes = 0;
  // Counts calls of State, from which the publisher tests see whether a status record was built at
  // all.
  mutable int states = 0;
  EngineState st;
  std::vector<NodeState> nodes;
  stats::Snapshot snap;
  engine::Info info;
  rt::Signal changes;

  // The order of the checks is what the dispatch table tests: refuse, an ended context, the
  // closure's own error, validation, an unchanged document, read-only, then the save. Moving one
  // changes which code a caller gets when two failures hold at once.
  asio::awaitable<Result<void>> Change(rt::Context ctx, engine::ChangeFunc fn) override {
    // The lock is held for the whole body, which has no co_await, so the coroutine cannot suspend
    // while owning it. The closure must not call Config, State or Nodes: the mutex is not
    // recursive.
    std::lock_guard lock(mu);
    if (refuse) co_return refuse;
    if (ctx.IsDone()) co_return ctx.Err();
    // The closure works on a copy, so an error after it has edited half the document leaves cfg as
    // it was.
    config::Engine next = cfg;
    if (auto r = fn(next); !r) co_return r.error();
    // The copy takes its canonical form before it is validated and compared, so both steps judge
    // the text that would be kept and not the order the closure happened to leave.
    engine::canonicalAsSaved(next);
    if (auto v = next.Validate(); !v) co_return v.error();
    // Equality is tested before read-only: setting the selection to auto when it is auto already
    // succeeds on a read-only engine, because there is nothing to write.
    if (engine::sameJSON(cfg, next)) co_return Result<void>{};
    if (readOnly) co_return engine::ErrReadOnly;
    // Both errors are wrapped with %w, so either can be found in the chain; apiError's order of
    // checks then decides which one the client sees.
    if (saveErr) co_return errs::Errorf("%w: %w", engine::ErrSave, saveErr);
    writes++;
    cfg = std::move(next);
    co_return Result<void>{};
  }
  rt::Signal& Changes() override { return changes; }
  config::Engine Config() const override {
    std::lock_guard lock(mu);
    return cfg;
  }
  // Goes through Change, so refuse, readOnly and saveErr act on tunnel.connect as on any other
  // change, and connecting twice writes once. It is a plain function that returns Change's
  // awaitable; Change takes the closure by value, so the local lambda may go out of scope before
  // the awaitable runs.
  asio::awaitable<Result<void>> Connect(rt::Context ctx) override {
    auto on = [](config::Engine& c) -> Result<void> {
      c.Desired.Connected = true;
      return {};
    };
    return Change(ctx, on);
  }
  asio::awaitable<Result<void>> Disconnect(rt::Context ctx) override {
    auto off = [](config::Engine& c) -> Result<void> {
      c.Desired.Connected = false;
      return {};
    };
    return Change(ctx, off);
  }
  engine::Info Info() const override { return info; }
  EngineState State() const override {
    std::lock_guard lock(mu);
    states++;
    return st;
  }
  std::vector<NodeState> Nodes() const override {
    std::lock_guard lock(mu);
    return nodes;
  }
  stats::Snapshot Stats() const override { return snap; }
  dns::Entry checked;
  // The last question put to DNSCheck, with the type already turned into its number; it stays
  // empty when a method refuses the request first.
  std::optional<std::pair<std::string, uint16_t>> asked;
  asio::awaitable<Result<dns::Entry>> DNSCheck(rt::Context, std::string name, uint16_t qtype) override {
    asked = {name, qtype};
    co_return checked;
  }
  dns::JournalView dnsJournal;
  mutable std::optional<std::pair<std::string, int>> journalAsked;
  // The filter is recorded but not applied, so a test checks what the method passed on, while the
  // entries are cut by limit alone.
  dns::JournalView DNSJournal(std::string_view filter, int limit) const override {
    journalAsked = {std::string(filter), limit};
    // Total is the journal's own figure and not the count of the entries returned, so an answer
    // cut short still reports the whole.
    dns::JournalView v{dnsJournal.Total, {}};
    for (const auto& e : dnsJournal.Entries)
      if (int(v.Entries.size()) < limit) v.Entries.push_back(e);
    return v;
  }
  stats::Journal journal;
  // Applies keep before counting towards limit, so flows that keep turns down do not use up the
  // limit. An empty keep accepts every flow. Open and Ended are copied as the test set them,
  // whatever is cut.
  stats::Journal Flows(const stats::KeepFunc& keep, int limit) const override {
    stats::Journal j{journal.Open, journal.Ended, {}};
    for (const auto& e : journal.Entries)
      if ((!keep || keep(e.Path, e.Name)) && int(j.Entries.size()) < limit) j.Entries.push_back(e);
    return j;
  }
  // Decides a probe's answer from the link; while it is unset, ProbeNode answers ErrShuttingDown.
  std::function<Result<client::ProbeResult>(const link::Link&)> probe;
  asio::awaitable<Result<client::ProbeResult>> ProbeNode(rt::Context, link::Link l) override {
    co_return probe ? probe(l) : Result<client::ProbeResult>(engine::ErrShuttingDown);
  }
  // Grows over all calls on one engine, in the order in which the files were asked for.
  std::vector<geo::Kind> updated;
  // Absent files unless set; a stalled index waits for its context after
  // moving the clock past any deadline.
  std::array<std::shared_ptr<const geo::Index>, geo::Kinds> indexes;
  rt::FakeClock* stall = nullptr;
  Result<void> GeoUpdate(const std::vector<geo::Kind>& kinds) override {
    updated.insert(updated.end(), kinds.begin(), kinds.end());
    return {};
  }
  asio::awaitable<Result<std::shared_ptr<const geo::Index>>> GeoIndex(rt::Context ctx, geo::Kind k) override {
    // The advance carries the fake clock past the deadline the handler sets on that same clock, so
    // waiting on the context ends without real time passing. The handler must have been built with
    // this clock; otherwise its deadline would not follow the advance.
    if (stall) {
      stall->Advance(std::chrono::seconds(5));
      co_await ctx.Done();
      co_return ctx.Err();
    }
    // An empty slot answers ErrAbsent, which geo.categories reports as "present":false and the
    // rule checks take as nothing to test against.
    if (!indexes[size_t(k)]) co_return geo::ErrAbsent;
    co_return indexes[size_t(k)];
  }
};

// The machine key that seals passwords and secrets, in a folder of the
// test's own, one for the whole run (a sealed text must open in every
// fixture).
struct sealing {
  std::string dir;
  // The key path is a setting of the whole process, not of one object, which is why a single
  // instance serves the run.
  sealing() {
    // mkdtemp writes the final name into its argument, so this must be a writable array and not a
    // pointer to a literal.
    char t[] = "/tmp/vrx-methods-XXXXXX";
    dir = ::mkdtemp(t);
    secret::SetMachineKeyPath(dir + "/machine.key");
  }
  ~sealing() {
    secret::SetMachineKeyPath("");
    fs::remove_all(dir);
  }
};
// The static is built on the first call and destroyed at program exit. A test that seals a
// password or starts an engine without a fixture has to call this first, so that the key path is
// set by then.
sealing& machineKey() {
  static sealing s;
  return s;
}

// A link's text: key byte k, access secret byte s, label as given.
std::string linkText(uint8_t k, uint8_t s = 0x44, std::string label = "") {
  link::Link l;
  l.Host = "node.example";
  // The whole key is one repeated byte, so two links with the same k belong to the same node,
  // which the key conflict tests depend on.
  l.NodeKey.fill(k);
  l.Transports = *link::ParseTransports("tcp:443");
  std::array<uint8_t, 32> sec{};
  // The secret varies apart from the key: linkText(1, 1) and linkText(1, 2) name the same node
  // with different secrets.
  sec.fill(s);
  l.Secret = secret::KeyFromArray(sec);
  l.Label = std::move(label);
  return *l.Encode();
}

// One fake engine with one handler over it. The handler persists across calls, so state it keeps,
// such as the time of the last dump, carries from one call to the next; a test that wants a fresh
// start makes a new fixture.
struct fixture {
  // Declared first, so the key path is set before any other member is initialised.
  sealing& keys = machineKey();
  std::shared_ptr<fakeEngine> eng = std::make_shared<fakeEngine>();
  logx::CaptureLogger log;
  Options opts;
  std::shared_ptr<Handler> h;

  fixture() {
    // Gives each test one configured node: n1 is a valid selection from the start, while n9 is
    // unknown.
    eng->cfg.Nodes.push_back(*config::NodeFromLink("n1", *link::Parse(linkText(1))));
    opts.Version = "1.2.3";
    opts.Log = &log;
  }
  // Built on first use, so that a test can still fill in opts. New is given opts by value: a later
  // change to them takes effect only after h.reset().
  Handler& handler() {
    if (!h) h = New(eng, opts);
    return *h;
  }
  // Runs one request to its end on a loop of its own. The method and params are copied into
  // strings here, so the caller's views need to last only as long as this call.
  Result<std::string> call(std::string_view method, std::string_view params = "", bool privileged = false,
                           rt::Context ctx = {}) {
    asio::io_context io;
    // privileged becomes the caller's Elevated flag, which settings.update looks at before it
    // weakens a setting.
    control::Caller caller{.PID = 42, .Elevated = privileged};
    auto fut = asio::co_spawn(io, handler().Handle(ctx, caller, std::string(method), std::string(params)),
                              asio::use_future);
    // The loop runs on this very thread, so it has to run before get: the other way round, get
    // would wait for a coroutine nobody drives.
    io.run();
    return fut.get();
  }
};

// The code of an answer: "" for success.
std::string codeOf(const Result<std::string>& r) {
  if (r) return "";
  // As looks through wrapped errors too. An error with no API form gets the "unmapped: " prefix,
  // so a test can tell what the control server would answer INTERNAL from a code the methods
  // chose.
  const auto* e = errs::As<api::CallError>(r.error());
  return e ? e->Value.Code : "unmapped: " + r.error().Message();
}
// Empty for a success and also for an unmapped error, so check codeOf as well before reading
// anything into an empty message.
std::string messageOf(const Result<std::string>& r) {
  const auto* e = r ? nullptr : errs::As<api::CallError>(r.error());
  return e ? e->Value.Message : "";
}

// A call refused with code and a message that starts with message, which
// leaves the document as it was.
void expectRefused(fixture& f, std::string_view method, std::string_view params, const std::string& code,
                   const std::string& message) {
  // Copies the whole document, so an edit anywhere in it shows, not just in the part the method
  // deals with.
  auto before = f.eng->cfg;
  auto got = f.call(method, params);
  EXPECT_EQ(codeOf(got), code) << messageOf(got);
  // A prefix match: an empty message accepts any text, so such a row checks the code alone.
  EXPECT_THAT(messageOf(got), StartsWith(message));
  EXPECT_EQ(f.eng->cfg, before);
}

TEST(MethodsTest, DispatchDecodingAndChangeFailures) {
  struct row {
    const char* name;
    std::function<void(fakeEngine&)> setup;
    const char* method;
    const char* params;
    const char* code;
    // Null leaves the message unchecked; when given, it must match exactly and not just as a
    // prefix.
    const char* message = nullptr;
    int writes = 0;
  };
  auto readOnly = [](fakeEngine& e) { e.readOnly = true; };
  auto saveFails = [](fakeEngine& e) { e.saveErr = errs::New("disk full"); };
  // Several rows set up two failures at once to fix which one wins. An unknown node is NOT_FOUND
  // even on a read-only engine, because the closure fails before anything asks whether saving is
  // possible; 99 UDP carriers are INVALID_CONFIG even when the save would fail, because validation
  // comes first.
  const std::vector<row> rows{
      {"case differs", nullptr, "Status.get", "", "UNKNOWN_METHOD", "no such method"},
      {"trailing blank", nullptr, "status.get ", "", "UNKNOWN_METHOD", "no such method"},
      {"events are the server's", nullptr, "events.subscribe", "", "UNKNOWN_METHOD"},
      {"no params", nullptr, "status.get", "", ""},
      {"empty object", nullptr, "status.get", "{}", ""},
      {"null", nullptr, "status.get", "null", ""},
      {"a key where none is taken", nullptr, "status.get", R"({"a":1})", "INVALID_PARAMS"},
      {"an array where none is taken", nullptr, "engine.info", "[]", "INVALID_PARAMS"},
      {"trailing data", nullptr, "settings.get", "{} {}", "INVALID_PARAMS"},
      {"empty selection", nullptr, "selection.set", R"({"selection":""})", "INVALID_PARAMS",
       "selection is required: auto or a node id"},
      {"key twice in two cases", nullptr, "selection.set", R"({"selection":"auto","Selection":"n1"})",
       "INVALID_PARAMS"},
      {"unknown node", nullptr, "selection.set", R"({"selection":"n9"})", "NOT_FOUND", "no node n9"},
      {"unknown node, read-only", readOnly, "selection.set", R"({"selection":"n9"})", "NOT_FOUND"},
      {"unchanged, read-only: nothing to write", readOnly, "selection.set", R"({"selection":"auto"})", ""},
      {"a change, read-only", readOnly, "selection.set", R"({"selection":"n1"})", "READ_ONLY"},
      {"a change", nullptr, "selection.set", R"({"selection":"n1"})", "", nullptr, 1},
      {"save fails", saveFails, "tunnel.connect", "", "SAVE_FAILED",
       "engine.json could not be written; nothing changed"},
      {"validation before the save", saveFails, "settings.update", R"({"carriers.udp":99})", "INVALID_CONFIG"},
      {"busy", [](fakeEngine& e) { e.refuse = engine::ErrBusy; }, "tunnel.disconnect", "", "BUSY"},
      {"stopping", [](fakeEngine& e) { e.refuse = engine::ErrShuttingDown; }, "tunnel.connect", "",
       "SHUTTING_DOWN"},
      {"no device key", [](fakeEngine& e) { e.refuse = engine::ErrNoDeviceKey; }, "tunnel.connect", "",
       "NO_DEVICE_KEY"},
      {"anything else", [](fakeEngine& e) { e.refuse = errs::New("disk on fire"); }, "tunnel.connect", "",
       "unmapped: disk on fire"},
      {"standalone retry", nullptr, "engine.retry", "", "NOT_SUPERVISED"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // A fixture for each row, so that a refusal or a written change cannot leak into the next one.
    fixture f;
    if (r.setup) r.setup(*f.eng);
    auto before = f.eng->cfg;
    auto got = f.call(r.method, r.params);
    EXPECT_EQ(codeOf(got), r.code);
    if (r.message) EXPECT_EQ(messageOf(got), r.message);
    EXPECT_EQ(f.eng->writes, r.writes);
    // A row with a code is a refusal, and a refusal must leave the document equal to the copy
    // taken before the call.
    if (*r.code) EXPECT_EQ(f.eng->cfg, before);
  }
  // A failed save is logged with the method.
  fixture f;
  f.eng->saveErr = errs::New("disk full");
  f.call("tunnel.connect");
  auto logged = f.log.Find("methods: engine.json not written");
  // Exactly one entry: the failed save is logged once and not again on the way up.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Get("method"), "tunnel.connect");
}

// Sends each served method a key that none of them knows. The message must be the decoder's own,
// even for methods that need an id or a link, so decoding comes before the check for required
// parameters. A new method in Served() is covered without a change here.
TEST(MethodsTest, EveryMethodDecodesStrictly) {
  fixture f;
  for (auto method : Served()) {
    SCOPED_TRACE(method);
    auto got = f.call(method, R"({"zzz":1})");
    EXPECT_EQ(codeOf(got), "INVALID_PARAMS");
    EXPECT_THAT(messageOf(got), StartsWith("api: invalid message"));
  }
  EXPECT_EQ(f.eng->writes, 0);
}

// Most rows wrap two errors that would map to different codes, so the result shows which rule is
// asked first. Reordering the checks in apiError breaks a row here: a NOT_FOUND inside a failed
// save stays NOT_FOUND, and a limit inside a validation failure is LIMIT.
TEST(MethodsTest, ErrorMappingOrder) {
  api::Error notFound{"NOT_FOUND", "no rule r1"};
  struct row {
    vrx::Error err;
    std::string code;
  };
  // Cancelled at once, so that ctx.Err() below is a real ended-request error; an expired deadline
  // is its own row and maps to the same code.
  auto [ctx, cancel] = rt::WithCancel(rt::Background());
  cancel();
  const std::vector<row> rows{
      {errs::Errorf("%w: %w", engine::ErrSave, notFound.Err()), "NOT_FOUND"},
      {errs::Errorf("%w: %w: 17 DNS servers", config::ErrInvalid, config::ErrLimit), "LIMIT"},
      {errs::Errorf("%w: %w", engine::ErrSave, errs::Errorf("%w: bad", config::ErrInvalid)), "INVALID_CONFIG"},
      {errs::Errorf("%w: %w", engine::ErrReadOnly, engine::ErrSave), "READ_ONLY"},
      {errs::Errorf("%w: %w", engine::ErrBusy, engine::ErrShuttingDown), "BUSY"},
      {ctx.Err(), "SHUTTING_DOWN"},
      {rt::ErrDeadlineExceeded, "SHUTTING_DOWN"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.err.Message());
    auto mapped = apiError(r.err, logx::Discard(), "m");
    const auto* e = errs::As<api::CallError>(mapped);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Value.Code, r.code);
    // A limit's full text reaches the client, since it says which limit was passed, here the 17
    // DNS servers.
    if (r.code == "LIMIT") EXPECT_EQ(e->Value.Message, r.err.Message());
  }
}

TEST(MethodsTest, EngineInfoAndRetry) {
  fixture f;
  int retries = 0;
  // Set before the first call, because the handler is built with opts as they stand then.
  f.opts.Retry = [&] {
    retries++;
    return vrx::Error();
  };
  f.opts.Pipe = [] { return std::string("/run/vrx/vrx-control-00"); };
  // Started is left unset, which the answer reports as startedAt 0 and uptime 0, not as a time
  // span counted from the clock's origin.
  f.eng->info = {.DataDir = "/var/lib/vrx", .Supervised = true, .SafeLevel = 0, .Started = {}};
  auto info = f.call("engine.info");
  ASSERT_TRUE(info);
  // The answer is compared whole, so this pins the order of its keys too. The doubled braces are
  // fmt's escape for a single one, and the pid is that of the test process.
  EXPECT_EQ(*info, fmt::format(R"({{"version":"1.2.3","protocol":1,"pid":{},"startedAt":0,"uptime":0,)"
                               R"("dataDir":"/var/lib/vrx","supervised":true,"safeLevel":0,)"
                               R"("pipe":"/run/vrx/vrx-control-00"}})",
                               ::getpid()));
  EXPECT_EQ(codeOf(f.call("engine.retry")), "");
  // A retry is wired up, yet at safe level 0 the method reports success without calling it.
  EXPECT_EQ(retries, 0);  // nothing to retry at level 0
  // The handler asks the engine for its info on each call, so the new level counts without
  // rebuilding the handler.
  f.eng->info.SafeLevel = 1;
  EXPECT_EQ(codeOf(f.call("engine.retry")), "");
  EXPECT_EQ(retries, 1);
}

// Which changes need an elevated caller. Weakening is judged against the present settings and not
// by the key sent: opening the fail mode needs elevation when it is closed and none when it is
// open already, and sending the stored password again is no change.
TEST(MethodsTest, SettingsUpdateWeakening) {
  // The password below is sealed before any fixture exists, so the key path has to be set by hand
  // here.
  machineKey();
  // Sealed once and shared by all rows, which works because each fixture uses the same machine
  // key.
  auto stored = sealPassword(secret::NewText("hunter2"));
  ASSERT_TRUE(stored) << stored.error().Message();
  auto withPassword = [&](fakeEngine& e) {
    e.cfg.Settings.Username = "me";
    e.cfg.Settings.Password = *stored;
  };
  auto failOpen = [](fakeEngine& e) { e.cfg.Settings.FailMode = "open"; };
  struct row {
    const char* name;
    std::function<void(fakeEngine&)> setup;
    std::string params;
    const char* unprivileged;  // the code for an unprivileged caller; an elevated one always succeeds
  };
  const std::vector<row> rows{
      {"nothing", nullptr, "{}", ""},
      {"fail mode opened", nullptr, R"({"tunnel.failMode":"open"})", "ELEVATION_REQUIRED"},
      {"fail mode already open", failOpen, R"({"tunnel.failMode":"open"})", ""},
      {"fail mode closed", failOpen, R"({"tunnel.failMode":"closed"})", ""},
      {"LAN allowed", withPassword, R"({"inbound.allowLan":true})", "ELEVATION_REQUIRED"},
      {"unspecified address", withPassword, R"({"inbound.listen":"0.0.0.0:1080","inbound.allowLan":true})",
       "ELEVATION_REQUIRED"},
      {"mapped unspecified address", withPassword,
       R"({"inbound.listen":"[::ffff:0.0.0.0]:1080","inbound.allowLan":true})", "ELEVATION_REQUIRED"},
      {"another loopback address", nullptr, R"({"inbound.listen":"127.0.0.2:1080"})", ""},
      {"password sent again", withPassword, R"({"inbound.password":"hunter2"})", ""},
      {"password cleared", withPassword, R"({"inbound.password":"","inbound.username":""})", "ELEVATION_REQUIRED"},
      {"password replaced", withPassword, R"({"inbound.password":"other"})", "ELEVATION_REQUIRED"},
      {"credentials set", nullptr, R"({"inbound.username":"me","inbound.password":"pw"})", "ELEVATION_REQUIRED"},
      {"other keys", nullptr, R"({"log.level":"debug","carriers.maxAge":"5m0s","dns.routeNode":"node"})", ""},
  };
  // Each row runs twice: an elevated caller must succeed with every one of them, which shows that
  // the refusals come from the missing privilege and not from bad values.
  for (bool privileged : {false, true}) {
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(r.name) + (privileged ? ", elevated" : ""));
      fixture f;
      if (r.setup) r.setup(*f.eng);
      auto before = f.eng->cfg;
      auto got = f.call("settings.update", r.params, privileged);
      std::string want = privileged ? "" : r.unprivileged;
      EXPECT_EQ(codeOf(got), want) << messageOf(got);
      if (!want.empty()) EXPECT_EQ(f.eng->cfg, before);
      // The answer must not contain the sealed text. When there is no password, an empty substring
      // would be found in any answer, so a control byte stands in, which JSON text cannot hold
      // unescaped.
      if (got) EXPECT_THAT(*got, Not(HasSubstr(f.eng->cfg.Settings.Password.empty() ? "\x01" : f.eng->cfg.Settings.Password)));
    }
  }
  // Re-sending the stored password keeps its sealed text: nothing is written.
  fixture f;
  withPassword(*f.eng);
  // Called without elevation: the password is compared by its plain text, so the same one does not
  // count as replaced.
  ASSERT_TRUE(f.call("settings.update", R"({"inbound.password":"hunter2"})"));
  EXPECT_EQ(f.eng->writes, 0);
  EXPECT_EQ(f.eng->cfg.Settings.Password, *stored);
}

// Separates two kinds of bad value: a duration that cannot be parsed is INVALID_PARAMS and names
// its key, while a value that parses but breaks a rule of the configuration is INVALID_CONFIG.
TEST(MethodsTest, SettingsParseAndPublicForm) {
  struct row {
    std::string params, code, message;
  };
  const std::vector<row> rows{
      {R"({"carriers.maxAge":"soon"})", "INVALID_PARAMS", "carriers.maxAge: "},
      {R"({"tunnel.failClosedWait":"1x"})", "INVALID_PARAMS", "tunnel.failClosedWait: "},
      {R"({"log.level":"Debug"})", "INVALID_CONFIG", "log.level must be debug, info, warn or error"},
      {R"({"inbound.password":")" + std::string(256, 'p') + R"("})", "INVALID_CONFIG", "config: invalid: "},
      {R"({"inbound.passwordSet":true})", "INVALID_PARAMS", "api: invalid message"},
  };
  for (const auto& r : rows) {
    // The trace is cut because the password row is over 256 characters long.
    SCOPED_TRACE(r.params.substr(0, 40));
    fixture f;
    // Elevated, so that a missing privilege cannot hide the failure being tested.
    auto got = f.call("settings.update", r.params, true);
    EXPECT_EQ(codeOf(got), r.code);
    EXPECT_THAT(messageOf(got), StartsWith(r.message));
  }

  fixture f;
  auto got = f.call("settings.get");
  ASSERT_TRUE(got);
  EXPECT_THAT(*got, HasSubstr(R"("inbound.passwordSet":false)"));
  EXPECT_THAT(*got, HasSubstr(R"("tunnel.failClosedWait":"10s")"));
  EXPECT_THAT(*got, HasSubstr(R"("defaultAction":{"action":"node","node":"auto"})"));
  // An empty list has to be encoded as [] even from settings with nothing filled in, so clients
  // need not handle null.
  EXPECT_THAT(*api::Encode(publicSettings(config::Settings{})), HasSubstr(R"("dns.tunnel":[])"));
  got = f.call("settings.update", R"({"inbound.username":"me","inbound.password":"s3cret!"})", true);
  ASSERT_TRUE(got) << messageOf(got);
  EXPECT_THAT(*got, HasSubstr(R"("inbound.passwordSet":true)"));
  EXPECT_THAT(*got, Not(HasSubstr("s3cret!")));
  EXPECT_THAT(*got, Not(HasSubstr(f.eng->cfg.Settings.Password)));
  // The answer to an update is the same public form that settings.get gives afterwards, so a
  // client need not ask again.
  EXPECT_EQ(*got, *f.call("settings.get"));

  // The log form: a given password reads [redacted] in JSON too, an absent
  // one stays absent.
  SettingsUpdate u;
  u.LogLevel = "debug";
  EXPECT_EQ(u.String(), R"({"log.level":"debug"})");
  // An empty password is redacted like any other, so a log does not tell clearing the password
  // from setting one.
  for (const char* pw : {"", "s3cret!"}) {
    u.Password = api::Secret(pw);
    EXPECT_EQ(u.String(), R"({"inbound.password":"[redacted]","log.level":"debug"})");
    // Covers each way the logger might format the struct, since a verb that bypassed String would
    // print the field itself.
    EXPECT_EQ(gofmt::Sprintf("%v %+v %s", u, u, u).find("s3cret"), std::string::npos);
  }
}

TEST(MethodsTest, StatusAndSelection) {
  fixture f;
  // Without nodes the list must still be [], and auto remains a valid selection because it names
  // no node.
  f.eng->cfg.Nodes.clear();
  auto got = f.call("status.get");
  ASSERT_TRUE(got);
  EXPECT_THAT(*got, HasSubstr(R"("nodes":[])"));
  EXPECT_EQ(codeOf(f.call("selection.set", R"({"selection":"auto"})")), "");

  // A reason past 256 bytes is cut before the character its 257th byte
  // continues; the private-access report goes whole; the engine's copy is
  // left as it was.
  std::string longText = std::string(255, 'r') + "\xc3\xa9" + "tail";
  NodeState n{"n1", {}};
  // The same text goes into both fields, so the difference in the answer comes from the fields'
  // own rules: Reason is cut, Private is not.
  n.Status.Reason = longText;
  n.Status.Private = longText;
  // 1999 microseconds come out as srtt 1, since the time is truncated to whole milliseconds and
  // not rounded.
  n.Status.CarrierList.push_back({.Kind = client::kindUDP, .NodePort = 443, .Suspect = true, .SRTT = 1999us});
  // An unlisted kind reads "unknown", and a carrier both suspect and draining reads "draining", so
  // that state is tested first.
  n.Status.CarrierList.push_back({.Kind = 9, .Suspect = true, .Draining = true});
  f.eng->nodes = {n};
  f.eng->st.Current = "n1";
  f.opts.Control = [] { return errs::New("control: the pipe name was not published"); };
  // A handler exists already and holds the earlier opts; dropping it makes the next use build one
  // that knows Control.
  f.h.reset();
  auto s = f.handler().Status();
  ASSERT_EQ(s.Nodes.size(), 1u);
  // The text has 255 one-byte letters and then a character in bytes 256 and 257. A cut at 256
  // would split it, so the cut steps back to 255.
  EXPECT_EQ(s.Nodes[0].Reason, std::string(255, 'r'));
  EXPECT_EQ(s.Nodes[0].Private, longText);
  EXPECT_EQ(f.eng->nodes[0].Status.Reason, longText);
  ASSERT_EQ(s.Nodes[0].Carriers.size(), 2u);
  EXPECT_EQ(*api::Encode(s.Nodes[0].Carriers[0]),
            R"({"transport":"udp","nodePort":443,"state":"suspect","probe":false,"stall":0,"srtt":1,"rate":0,)"
            R"("loss10s":0,"inFlight":0,"sent":0,"received":0,"plpmtu":0,"hops":0,"hopsFailed":0,)"
            R"("pathValidated":false})");
  EXPECT_EQ(s.Nodes[0].Carriers[1].Transport, "unknown");
  EXPECT_EQ(s.Nodes[0].Carriers[1].State, "draining");
  EXPECT_EQ(s.Control.Problem, "control: the pipe name was not published");
  got = f.call("selection.get");
  ASSERT_TRUE(got);
  // selection is what the configuration asks for and current is what the engine uses now, so auto
  // and n1 can stand side by side.
  EXPECT_EQ(*got, R"({"selection":"auto","current":"n1"})");
}

// Rows that do not fit the byte budget are added into "other" rather than dropped. The checks
// compare sums taken before and after, so a row lost or counted twice shows up.
TEST(MethodsTest, StatsFoldedToTheirBudget) {
  fixture f;
  // 1,024 applications whose rows take about 1 KiB each: about half fit.
  uint64_t up = 0, open = 0;
  for (int i = 0; i < 1024; i++) {
    stats::App a;
    a.Path = fmt::format("/opt/app{:04}/", i) + std::string(900, 'x');
    // A different amount for each application, so the sum below changes if any one of them is
    // lost.
    a.Counters.Up = i + 1;
    a.Counters.Open = 1;
    // Each row is one millisecond older than the row before, which makes the latest time among the
    // folded rows predictable.
    a.Counters.LastActive = stats::Time(std::chrono::milliseconds(5000 - i));
    up += a.Counters.Up;
    open++;
    f.eng->snap.Apps.push_back(std::move(a));
  }
  // Already non-zero, so the folding must add to "other" and not overwrite it.
  f.eng->snap.Other.Up = 7;
  auto got = f.call("stats.get");
  ASSERT_TRUE(got);
  EXPECT_LE(got->size(), stats::maxStatsBytes - stats::foldSlack);
  auto pub = stats::Public(f.eng->snap);
  // Both bounds are needed: all 1,024 rows fitting would test no folding, and very few would mean
  // that the budget is being wasted.
  ASSERT_GT(pub.Apps.size(), 300u);
  ASSERT_LT(pub.Apps.size(), 1024u);
  EXPECT_EQ(*got, *api::Encode(pub));
  // The first rows are kept in order; the rest are in "other", nothing lost.
  EXPECT_EQ(pub.Apps.front().Path, f.eng->snap.Apps.front().Path);
  EXPECT_EQ(pub.Apps.back().Path, f.eng->snap.Apps[pub.Apps.size() - 1].Path);
  uint64_t keptUp = 0;
  for (const auto& a : pub.Apps) keptUp += a.Up;
  EXPECT_EQ(keptUp + pub.Other.Up, up + 7);
  // Each application has one open flow, so the rows kept plus the open flows in "other" make 1,024
  // again.
  EXPECT_EQ(pub.Apps.size() + pub.Other.Open, open);
  // With n rows kept, the first folded one has index n and time 5000 - n, the latest of the rest:
  // 500 rows kept would give 4500.
  EXPECT_EQ(pub.Other.LastActive, 5000 - static_cast<int64_t>(pub.Apps.size()));
  // One more row's worth would not have fitted.
  EXPECT_GT(got->size() + 1000, stats::maxStatsBytes - stats::foldSlack - 256);
}

TEST(MethodsTest, FlowsList) {
  fixture f;
  auto got = f.call("flows.list");
  ASSERT_TRUE(got);
  EXPECT_THAT(*got, HasSubstr(R"("flows":[],"open":0,"closed":0,"truncated":false})"));
  // The nearest values outside the accepted range of 1 to 2000, and a negative one.
  for (const char* limit : {"0", "2001", "-1"})
    EXPECT_EQ(codeOf(f.call("flows.list", std::string(R"({"limit":)") + limit + "}")), "INVALID_PARAMS");

  // 500 flows of 1.6 KiB each pass the 768 KiB budget: the answer is cut
  // whole flows short, with the journal's exact totals.
  for (int i = 0; i < 500; i++) {
    stats::Entry e;
    e.ID = i + 1;
    e.Path = "/opt/app/" + std::string(1600, 'p');
    e.Name = "app";
    e.Dest.Host = std::string(300, 'h');
    // 400 open flows and 100 ended ones, matching the totals set by hand below, which the fake
    // does not work out itself.
    e.State = i < 400 ? stats::StateOpen : stats::StateClosed;
    e.RateUp = 5;
    f.eng->journal.Entries.push_back(e);
  }
  f.eng->journal.Open = 400;
  f.eng->journal.Ended = 100;
  // The limit is above the 500 flows present, so only the byte budget can shorten this answer.
  got = f.call("flows.list", R"({"limit":2000})");
  ASSERT_TRUE(got);
  EXPECT_LE(got->size(), maxFlowsBytes);
  // The room left over must be less than 2,200 bytes, about one flow, so the cut is not made too
  // early.
  EXPECT_GT(got->size(), maxFlowsBytes - 2200);
  EXPECT_THAT(*got, HasSubstr(R"("open":400,"closed":100,"truncated":true})"));
  auto cut = publicFlows(f.eng->journal, 0);
  // The budget of 786,432 bytes at about 2 KiB a flow holds around 380 of them; the bounds leave
  // room for small changes in the encoding.
  EXPECT_GT(cut.List.size(), 300u);
  EXPECT_LT(cut.List.size(), 500u);
  // The host is cut to 256 bytes, but the application path below is kept whole, since the filter
  // compares paths byte for byte.
  EXPECT_EQ(cut.List[0].Host, std::string(256, 'h'));
  EXPECT_EQ(cut.List[0].App.Path, f.eng->journal.Entries[0].Path);
  got = f.call("flows.list", R"({"limit":3})");
  // Three of 500 flows are shown, yet truncated is false: it reports a cut by the byte budget, not
  // by the limit the caller chose.
  EXPECT_THAT(*got, HasSubstr(R"("open":400,"closed":100,"truncated":false})"));

  // The filter: paths byte for byte, names in any letter case.
  struct row {
    std::string app, path, name;
    bool kept;
  };
  // A flow that has a path is matched by that path alone: "curl" does not match /usr/bin/curl
  // although the name fits. The name counts only for a flow without a path.
  const std::vector<row> rows{
      {"/usr/bin/curl", "/usr/bin/curl", "curl", true},   {"/USR/BIN/CURL", "/usr/bin/curl", "curl", false},
      {"/usr/bin/curl", "/usr/bin/curl2", "curl", false}, {"CURL", "", "curl", true},
      {"curl", "/usr/bin/curl", "curl", false},           {"curl", "", "curly", false},
  };
  for (const auto& r : rows) EXPECT_EQ(keepApp(r.app, r.path, r.name), r.kept) << r.app << " " << r.path;
}

// A node list with ids n1, n7 and x, keys 1, 7 and 9.
void threeNodes(fakeEngine& e) {
  // Removes the node the fixture adds, which has the same id n1 and would clash.
  e.cfg.Nodes.clear();
  for (auto [id, k] : std::vector<std::pair<std::string, uint8_t>>{{"n1", 1}, {"n7", 7}, {"x", 9}}) {
    // Key and secret use the same byte, so linkText(1, 1) later gives n1's own secret again.
    link::Link l = *link::Parse(linkText(k, k, "label " + id));
    e.cfg.Nodes.push_back(*config::NodeFromLink(id, l));
  }
}

TEST(NodeMethodsTest, Failures) {
  // Names n7 in three places at once, so the refused delete has to list all of them and not stop
  // at the first.
  auto named = [](fakeEngine& e) {
    threeNodes(e);
    e.cfg.Desired.Selection = "n7";
    e.cfg.Settings.DefaultAction = {"node", "n7"};
    policy::Rule r;
    r.ID = "r1";
    r.Domains = {"example.com"};
    r.Action = "node";
    r.Node = "n7";
    e.cfg.Rules.push_back(r);
  };
  struct row {
    const char* name;
    std::string method, params, code, message;
  };
  // The create conflicts are tested apart: key 7 comes with an unused id, and the used id x comes
  // with an unused key. A link of blanks counts as no link, so links are trimmed before the check.
  const std::vector<row> rows{
      {"get without id", "nodes.get", "{}", "INVALID_PARAMS", "id is required"},
      {"get, id twice", "nodes.get", R"({"id":"n1","ID":"n1"})", "INVALID_PARAMS", ""},
      {"get unknown", "nodes.get", R"({"id":"n2"})", "NOT_FOUND", "no node n2"},
      {"create without link", "nodes.create", R"({"link":" "})", "INVALID_PARAMS", "link is required"},
      {"create, bad link", "nodes.create", R"({"link":"vrx://nonsense"})", "INVALID_PARAMS", ""},
      {"create, key in use under a new id", "nodes.create", R"({"link":")" + linkText(7) + R"(","id":"new"})",
       "CONFLICT", "node n7 has this node key already"},
      {"create, id in use", "nodes.create", R"({"link":")" + linkText(3) + R"(","id":"x"})", "CONFLICT",
       "the node id x is in use"},
      {"update without id", "nodes.update", R"({"label":"a"})", "INVALID_PARAMS", "id is required"},
      {"update unknown", "nodes.update", R"({"id":"n2","label":"a"})", "NOT_FOUND", "no node n2"},
      {"update to another's key", "nodes.update", R"({"id":"n1","link":")" + linkText(9) + R"("})", "CONFLICT",
       "node x has this node key already"},
      {"update, bad maxAge", "nodes.update", R"({"id":"n1","carriers":{"maxAge":"1q"}})", "INVALID_PARAMS",
       "carriers.maxAge: "},
      {"delete unknown", "nodes.delete", R"({"id":"n2"})", "NOT_FOUND", "no node n2"},
      {"delete, still named", "nodes.delete", R"({"id":"n7"})", "CONFLICT",
       "node n7 is still named by the selection, defaultAction, rule r1"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fixture f;
    named(*f.eng);
    expectRefused(f, r.method, r.params, r.code, r.message);
  }
}

// The probe's answer: every port in order, only the messages cut, and the
// engine's refusals mapped.
TEST(NodeMethodsTest, Probe) {
  fixture f;
  std::string longHost(300, 'h'), longMessage(300, 'm');
  f.eng->probe = [&](const link::Link& l) -> Result<client::ProbeResult> {
    // A link with key byte 9 plays the busy engine, so one probe function serves both cases.
    if (l.NodeKey[0] == 9) return engine::ErrBusy;
    // The host is 300 bytes long and has to come back whole, while the message of the same length
    // below is cut to 256.
    client::ProbeResult r{longHost, {}};
    r.Ports.push_back({client::kindTLS, 443, asio::ip::make_address("192.0.2.1"), "ok", "", 1400us});
    // An address left unset reads as empty text; printed directly, asio's default address would
    // look like a real 0.0.0.0.
    r.Ports.push_back({client::kindUDP, 8443, {}, "timeout", longMessage, 0s});
    // 200 microseconds are reported as rtt 1 and not 0, so a quick answer differs from the failed
    // port above, whose time is zero. 1400 microseconds read 1 as well.
    r.Ports.push_back({client::kindTCP, 80, asio::ip::make_address("192.0.2.1"), "ok", "", 200us});
    return r;
  };
  // In a raw string the \n stays two characters, so it is JSON's escape: the decoded link ends in
  // a line break, and the method has to trim both ends.
  auto got = f.call("nodes.probe", R"({"link":"  )" + linkText(5) + R"(\n"})");
  ASSERT_TRUE(got) << messageOf(got);
  std::string key = config::NodeKeyString(std::vector<uint8_t>(32, 5));
  EXPECT_EQ(*got, R"({"host":")" + longHost + R"(","nodeKey":")" + key +
                      R"(","ports":[{"transport":"tls","port":443,"addr":"192.0.2.1","ok":true,"code":"ok",)"
                      R"("message":"","rtt":1},{"transport":"udp","port":8443,"addr":"","ok":false,)"
                      R"("code":"timeout","message":")" +
                      std::string(256, 'm') +
                      R"(","rtt":0},{"transport":"tcp","port":80,"addr":"192.0.2.1","ok":true,"code":"ok",)"
                      R"("message":"","rtt":1}]})");
  EXPECT_EQ(codeOf(f.call("nodes.probe", R"({"link":")" + linkText(9) + R"("})")), "BUSY");
  EXPECT_EQ(messageOf(f.call("nodes.probe", "{}")), "link is required");
  EXPECT_EQ(codeOf(f.call("nodes.probe", R"({"link":")" + linkText(5) + R"(","id":"x"})")), "INVALID_PARAMS");
  // The log form hides the link, since the text of a link carries the node's secret.
  EXPECT_EQ(NodeProbe{api::Secret(linkText(5))}.String(), R"({"link":"[redacted]"})");
}

TEST(NodeMethodsTest, CreateUpdateDelete) {
  fixture f;
  threeNodes(*f.eng);
  // No id is given. The nodes are n1, n7 and x, so the new one becomes n8, one above the highest
  // number in use; gaps such as n2 are not filled, and x does not count.
  auto got = f.call("nodes.create", R"({"link":"  )" + linkText(3, 3, "home") + R"(\n"})");
  ASSERT_TRUE(got) << messageOf(got);
  EXPECT_THAT(*got, StartsWith(R"({"id":"n8","label":"home","host":"node.example","transports":"tcp:443",)"));
  EXPECT_THAT(*got, HasSubstr(R"("enabled":true,"carriers":{}})"));
  // Not even the sealed form of the secret may leave the engine in an answer.
  EXPECT_THAT(*got, Not(HasSubstr(f.eng->cfg.Nodes.back().Secret)));
  ASSERT_EQ(f.eng->cfg.Nodes.size(), 4u);

  // The same link again keeps the sealed secret; a link without a label
  // keeps the old one; carriers {} clears every override.
  f.eng->cfg.Nodes[0].Carriers.UDP = {2, true};
  auto sealed = f.eng->cfg.Nodes[0].Secret;
  got = f.call("nodes.update", R"({"id":"n1","link":")" + linkText(1, 1) + R"(","carriers":{}})");
  ASSERT_TRUE(got) << messageOf(got);
  // The update compares the secret itself and keeps the old sealed text when it is the same, so an
  // unchanged link does not change the document.
  EXPECT_EQ(f.eng->cfg.Nodes[0].Secret, sealed);
  EXPECT_EQ(f.eng->cfg.Nodes[0].Label, "label n1");
  EXPECT_TRUE(f.eng->cfg.Nodes[0].Carriers.Empty());
  // The node key is the same but the secret differs, so the node stays n1 and its secret is sealed
  // anew. The age 10m comes back in its normal form, 10m0s.
  got = f.call("nodes.update", R"({"id":"n1","link":")" + linkText(1, 2) + R"(","enabled":false,)"
                                                       R"("carriers":{"udp":2,"maxAge":"10m"}})");
  ASSERT_TRUE(got) << messageOf(got);
  EXPECT_NE(f.eng->cfg.Nodes[0].Secret, sealed);
  EXPECT_THAT(*got, HasSubstr(R"("enabled":false,"carriers":{"udp":2,"maxAge":"10m0s"}})"));
  EXPECT_EQ(f.eng->cfg.Nodes[0].ID, "n1");  // in its place

  ASSERT_TRUE(f.call("nodes.delete", R"({"id":"n7"})"));
  got = f.call("nodes.list");
  ASSERT_TRUE(got);
  // The list follows the document: n1, then x, then the new n8 at the end, with no sorting by id.
  EXPECT_THAT(*got, StartsWith(R"([{"id":"n1",)"));
  EXPECT_THAT(*got, HasSubstr(R"(},{"id":"x",)"));
  EXPECT_THAT(*got, HasSubstr(R"(},{"id":"n8",)"));
  EXPECT_THAT(*got, Not(HasSubstr(R"("id":"n7")")));
  f.eng->cfg.Nodes.clear();
  EXPECT_EQ(*f.call("nodes.list"), "[]");
  ASSERT_TRUE(f.call("nodes.create", R"({"link":")" + linkText(5) + R"("})"));
  // With no numbered node left, counting starts from n1 again.
  EXPECT_EQ(f.eng->cfg.Nodes[0].ID, "n1");

  // Log forms: a link always reads [redacted] when there is one to show.
  NodeCreate c;
  // A create needs a link, so its log form shows the field even when it is unset; in an update the
  // link is optional and appears only when given.
  EXPECT_EQ(c.String(), R"({"link":"[redacted]"})");
  NodeUpdate u;
  u.ID = "n1";
  EXPECT_EQ(u.String(), R"({"id":"n1"})");
  u.Link = api::Secret("");
  EXPECT_EQ(u.String(), R"({"id":"n1","link":"[redacted]"})");
}

TEST(RuleMethodsTest, ListCreateUpdateDelete) {
  fixture f;
  f.eng->cfg.Rules.clear();
  auto rule = [](std::string id, int64_t order) {
    policy::Rule r;
    r.ID = std::move(id);
    r.Order = order;
    r.Domains = {"example.com"};
    r.Action = "direct";
    return r;
  };
  // Put in directly and so not in canonical order; the list has to sort its copy by itself.
  f.eng->cfg.Rules = {rule("r5", 20), rule("a", 10), rule("b", 20), rule("r2", 10)};
  auto got = f.call("rules.list");
  ASSERT_TRUE(got);
  // Rules are sorted by order, and equal orders keep their place in the document: a before r2 at
  // 10, and r5 before b at 20.
  EXPECT_THAT(*got, StartsWith(R"([{"id":"a","order":10,"domains":["example.com"],"action":"direct"},{"id":"r2")"));
  EXPECT_THAT(*got, HasSubstr(R"({"id":"r5","order":20,"domains":["example.com"],"action":"direct"},{"id":"b")"));

  struct row {
    const char* name;
    std::string method, params, code, message;
  };
  const std::vector<row> rows{
      {"id in use", "rules.create", R"({"id":"b","domains":["x.com"],"action":"block"})", "CONFLICT",
       "the rule id b is in use"},
      {"update without id", "rules.update", R"({"action":"block"})", "INVALID_PARAMS", "id is required"},
      {"update unknown", "rules.update", R"({"id":"zz","domains":["x.com"],"action":"block"})", "NOT_FOUND",
       "no rule zz"},
      {"delete unknown", "rules.delete", R"({"id":"zz"})", "NOT_FOUND", "no rule zz"},
      {"get unknown", "rules.get", R"({"id":"zz"})", "NOT_FOUND", "no rule zz"},
      {"an invalid rule", "rules.create", R"({"domains":["x.com"],"action":"teleport"})", "INVALID_CONFIG", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    expectRefused(f, r.method, r.params, r.code, r.message);
  }

  got = f.call("rules.create", R"({"domains":["x.com"],"ports":["443"],"action":"block","order":5})");
  ASSERT_TRUE(got) << messageOf(got);
  // The highest numbered id is r5, so the new rule is r6; a and b do not count.
  EXPECT_EQ(*got, R"({"id":"r6","order":5,"domains":["x.com"],"ports":["443"],"action":"block"})");
  // An update replaces the rule whole: ports left out are gone.
  got = f.call("rules.update", R"({"id":"r6","domains":["x.com"],"action":"block","order":5})");
  ASSERT_TRUE(got) << messageOf(got);
  EXPECT_EQ(*f.call("rules.get", R"({"id":"r6"})"), R"({"id":"r6","order":5,"domains":["x.com"],"action":"block"})");
  ASSERT_TRUE(f.call("rules.delete", R"({"id":"a"})"));
  // The document keeps its rules in their canonical order (by order).
  std::vector<std::string> ids;
  for (const auto& r : f.eng->cfg.Rules) ids.push_back(r.ID);
  // r6 has order 5, r2 has 10, and r5 and b share 20 in the order they had before, so sorting must
  // not shuffle equal rules.
  EXPECT_EQ(ids, (std::vector<std::string>{"r6", "r2", "r5", "b"}));
}

TEST(DNSMethodsTest, ServersAndRules) {
  fixture f;
  f.eng->cfg.DNSServers.clear();
  f.eng->cfg.DNSRules.clear();
  auto got = f.call("dns.servers.create", R"({"address":"192.0.2.1"})");
  ASSERT_TRUE(got) << messageOf(got);
  // The defaults filled in by a create: port 53, transport udp and the direct path, with no node,
  // since that path uses none.
  EXPECT_EQ(*got, R"({"id":"s1","label":"","address":"192.0.2.1:53","transport":"udp","path":"direct","node":""})");
  got = f.call("dns.servers.create", R"({"address":"192.0.2.2:5353","path":"node"})");
  ASSERT_TRUE(got) << messageOf(got);
  // A path through a node that names none gets auto, so the stored server says which node is
  // meant.
  EXPECT_EQ(*got, R"({"id":"s2","label":"","address":"192.0.2.2:5353","transport":"udp","path":"node","node":"auto"})");
  got = f.call("dns.servers.update", R"({"id":"s2","address":"192.0.2.3","transport":"tcp","path":"rules"})");
  ASSERT_TRUE(got) << messageOf(got);
  // The update replaces the server whole: with the path now rules, the node auto from before is
  // gone.
  EXPECT_EQ(*f.call("dns.servers.get", R"({"id":"s2"})"),
            R"({"id":"s2","label":"","address":"192.0.2.3:53","transport":"tcp","path":"rules","node":""})");

  f.eng->cfg.Settings.DNSDefault = "s1";
  // s1 is named by a DNS rule and by dns.default, so its delete has to report both. The orders 1
  // and 10 leave room for a rule to be sorted in between.
  f.eng->cfg.DNSRules = {{"d1", 1, {"a.test"}, "server", "s1"}, {"d2", 10, {"b.test"}, "block", ""}};
  struct row {
    const char* name;
    std::string method, params, code, message;
  };
  const std::vector<row> rows{
      {"server id in use", "dns.servers.create", R"({"id":"s1","address":"192.0.2.9"})", "CONFLICT",
       "the DNS server id s1 is in use"},
      {"server still named", "dns.servers.delete", R"({"id":"s1"})", "CONFLICT",
       "DNS server s1 is still named by dns.default, DNS rule d1"},
      {"server update without id", "dns.servers.update", R"({"address":"192.0.2.9"})", "INVALID_PARAMS",
       "id is required"},
      {"server unknown", "dns.servers.get", R"({"id":"zz"})", "NOT_FOUND", "no DNS server zz"},
      {"server invalid", "dns.servers.create", R"({"address":"not an address"})", "INVALID_CONFIG", ""},
      {"rule id in use", "dns.rules.create", R"({"id":"d1","domains":["x.test"],"action":"block"})", "CONFLICT",
       "the DNS rule id d1 is in use"},
      {"rule unknown", "dns.rules.delete", R"({"id":"zz"})", "NOT_FOUND", "no DNS rule zz"},
      {"check without a name", "dns.check", R"({"type":"A"})", "INVALID_PARAMS", "name is required"},
      {"check a bad name", "dns.check", R"({"name":"a..b"})", "INVALID_PARAMS", "name is not a DNS name"},
      {"check a bad type", "dns.check", R"({"name":"a.test","type":"NOPE"})", "INVALID_PARAMS",
       "type is not a DNS type"},
      {"journal limit 0", "dns.journal", R"({"limit":0})", "INVALID_PARAMS", "limit is 1 to 1000"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    expectRefused(f, r.method, r.params, r.code, r.message);
  }

  got = f.call("dns.rules.create", R"({"order":5,"domains":["C.test"],"action":"server","server":"s2"})");
  ASSERT_TRUE(got) << messageOf(got);
  // The domain keeps its capital letter, so the answer shows what was sent and not a normalised
  // form.
  EXPECT_EQ(*got, R"({"id":"d3","order":5,"domains":["C.test"],"action":"server","server":"s2"})");
  got = f.call("dns.rules.list");
  ASSERT_TRUE(got);
  EXPECT_THAT(*got, StartsWith(R"([{"id":"d1")"));
  // The new rule has order 5 and belongs between d1 at 1 and d2 at 10, although it was created
  // last.
  EXPECT_THAT(*got, HasSubstr(R"("server":"s1"},{"id":"d3")"));
  EXPECT_EQ(codeOf(f.call("dns.servers.delete", R"({"id":"s2"})")), "CONFLICT") << "d3 names s2";
  // The rule goes first: while d3 names s2, the server cannot be deleted.
  ASSERT_TRUE(f.call("dns.rules.delete", R"({"id":"d3"})"));
  ASSERT_TRUE(f.call("dns.servers.delete", R"({"id":"s2"})"));
  EXPECT_EQ(f.eng->cfg.DNSServers.size(), 1u);
}

TEST(DNSMethodsTest, CheckAndJournal) {
  fixture f;
  dns::Entry e;
  e.Name = "a.test";
  e.Type = 28;
  e.Server = "s1";
  e.Route = dns::RouteDirect;
  e.Answer = dns::OutcomeReal;
  // Ten addresses, of which the answer below lists the first eight.
  for (int i = 0; i < 10; i++) e.Addrs.push_back(asio::ip::make_address("2001:db8::" + std::to_string(i + 1)));
  e.TTL = 300;
  e.Took = 1999us;
  f.eng->checked = e;
  auto got = f.call("dns.check", R"({"name":"a.test","type":"aaaa"})");
  ASSERT_TRUE(got) << messageOf(got);
  // The type was sent in small letters and reached the engine as 28, the number of AAAA; the
  // answer writes it in capitals.
  EXPECT_EQ(f.eng->asked, (std::pair<std::string, uint16_t>{"a.test", 28}));
  EXPECT_EQ(*got, R"({"name":"a.test","type":"AAAA","rule":"","server":"s1","route":"direct","routeRule":"",)"
                  R"("classified":"","answer":"real","addrs":["2001:db8::1","2001:db8::2","2001:db8::3",)"
                  R"("2001:db8::4","2001:db8::5","2001:db8::6","2001:db8::7","2001:db8::8"],"ttl":300,)"
                  R"("cached":false,"ms":1,"error":""})");

  // An empty journal, then one whose newest 500 entries pass the budget.
  got = f.call("dns.journal");
  ASSERT_TRUE(got);
  EXPECT_THAT(*got, HasSubstr(R"("entries":[],"total":0,"truncated":false)"));
  // Without parameters the method asks for 500 entries with no filter.
  EXPECT_EQ(f.eng->journalAsked, (std::pair<std::string, int>{"", 500}));
  dns::Entry big;
  big.Name = "x.test";
  big.Rule = big.Server = big.RouteRule = std::string(300, 'r');
  big.Err = std::string(300, 'e');  // every text cut to 256 bytes
  big.Source = dns::SourceApp;
  f.eng->dnsJournal.Total = 1000;
  f.eng->dnsJournal.Entries.assign(1000, big);
  // 1000 is the most the method accepts, so the byte budget does the cutting here.
  got = f.call("dns.journal", R"({"name":"X","limit":1000})");
  ASSERT_TRUE(got);
  EXPECT_LE(got->size(), maxDNSJournalBytes);
  EXPECT_THAT(*got, HasSubstr(R"("total":1000,"truncated":true)"));
  EXPECT_THAT(*got, HasSubstr(R"("source":"app")"));
  // The quotes on both sides make this match exactly 256 letters; a longer text would not fit
  // between them.
  EXPECT_THAT(*got, HasSubstr("\"" + std::string(256, 'e') + "\""));
  // The filter reaches the engine as it was typed, so ignoring letter case is left to the engine.
  EXPECT_EQ(f.eng->journalAsked, (std::pair<std::string, int>{"X", 1000}));
}

// The readers over the client engine as it stands, before it runs: the
// adapter the engine program installs.
TEST(RealEngineTest, ReadersAnswerFromTheEngine) {
  // No fixture here sets the key path, so this must come before the engine is made. The engine
  // then gets a folder below the test's own, which is removed at exit.
  machineKey();
  auto dir = machineKey().dir + "/engine";
  // The engine is created but not run, so it still reports its starting state and the built-in
  // defaults.
  auto e = engine::Engine::New({.Dir = dir, .Level = 0, .Version = "9.9"});
  ASSERT_TRUE(e) << e.error().Message();
  auto h = New(FromEngine(*e), Options{.Version = "9.9"});
  auto call = [&](std::string method) {
    asio::io_context io;
    auto fut = asio::co_spawn(io, h->Handle({}, {}, method, ""), asio::use_future);
    io.run();
    return fut.get();
  };
  auto status = call("status.get");
  ASSERT_TRUE(status);
  EXPECT_THAT(*status, StartsWith(R"({"state":"connecting","reason":"starting",)"));
  EXPECT_THAT(*status, HasSubstr(R"("online":true,)"));
  EXPECT_THAT(*status, HasSubstr(R"("config":{"source":"defaults")"));
  EXPECT_THAT(*status, HasSubstr(R"("nodes":[])"));
  auto info = call("engine.info");
  ASSERT_TRUE(info);
  EXPECT_THAT(*info, HasSubstr(R"("dataDir":")" + dir + "\""));
  EXPECT_EQ(*call("settings.get"), *api::Encode(publicSettings((*e)->Config().Settings)));
  EXPECT_THAT(*call("flows.list"), HasSubstr(R"("flows":[],"open":0,"closed":0,"truncated":false})"));
}

// The publisher on one loop driven by the test thread: every step runs
// what is ready, then the fake clock moves.
struct publisherRig : control::Publisher {
  // Declared before the loop, so the handler and the clock outlive it: members are destroyed in
  // reverse order.
  fixture f;
  rt::FakeClock clock;
  asio::io_context io;
  std::map<std::string, int> subscribers;
  std::vector<std::pair<rt::TimePoint, std::string>> events;  // status events
  int statsEvents = 0;
  std::function<void()> stop;

  // The clock has to be in opts before the handler is first built. The poll then lets Run reach
  // its first wait, so each test starts with a publisher that is already listening.
  publisherRig() {
    f.opts.Clock = &clock;
    auto [ctx, cancel] = rt::WithCancel(rt::Background());
    stop = cancel;
    asio::co_spawn(io, f.handler().Run(ctx, *this), asio::detached);
    io.poll();
  }
  // Run holds references to this object and to the handler, so it has to end before the members
  // go. run, unlike poll, stays until the cancelled coroutine has finished.
  ~publisherRig() {
    stop();
    io.run();
  }
  // Keeps the fake time with each status event, from which the tests measure the gaps; any other
  // topic is counted as statistics.
  void Publish(std::string_view topic, std::string_view data) override {
    if (topic == "status") events.emplace_back(clock.Now(), std::string(data));
    else statsEvents++;
  }
  // A topic no test has set reads 0, so at first nobody listens.
  int Subscribers(std::string_view topic) override { return subscribers[std::string(topic)]; }
  // poll runs only what is ready and returns, so no real time passes. The clock moves in one jump:
  // a test that wants two ticks has to advance twice.
  void advance(rt::Duration d) {
    clock.Advance(d);
    io.poll();
  }
  // The lock is released before the loop runs, because the publisher reads the state on this same
  // thread and would otherwise block on it for good.
  void changeState(std::string state) {
    {
      std::lock_guard lock(f.eng->mu);
      f.eng->st.State = std::move(state);
    }
    f.eng->changes.Notify();
    io.poll();
  }
};

TEST(PublisherTest, NothingEncodedForNobody) {
  publisherRig p;
  p.changeState("connecting");
  p.advance(3s);
  p.f.handler().OnSubscribe("stats");
  p.io.poll();
  // State was not read even once: without a listener the publisher skips building the record, not
  // just sending it. A subscription to stats does not change that.
  EXPECT_EQ(p.f.eng->states, 0);
  EXPECT_TRUE(p.events.empty());
  EXPECT_EQ(p.statsEvents, 0);
  p.subscribers["stats"] = 1;
  p.advance(1s);
  p.advance(1s);
  // One event for each second with a listener, and none made up for the three seconds before.
  EXPECT_EQ(p.statsEvents, 2);
  EXPECT_EQ(p.f.eng->states, 0);
}

TEST(PublisherTest, ChangesWithinTheGapMakeOneEvent) {
  publisherRig p;
  p.subscribers["status"] = 1;
  auto t0 = p.clock.Now();
  // No event went out before this one, so there is no gap to wait for and it is sent at once.
  p.changeState("connecting");
  ASSERT_EQ(p.events.size(), 1u);
  EXPECT_EQ(p.events[0].first, t0);
  p.advance(50ms);
  p.changeState("connected");
  p.advance(100ms);
  p.changeState("reconnecting");
  // The changes came 50 ms and 150 ms after the first event. This step ends at 249 ms, one short
  // of the gap, so nothing may be sent yet.
  p.advance(99ms);
  EXPECT_EQ(p.events.size(), 1u);
  p.advance(1ms);
  ASSERT_EQ(p.events.size(), 2u);
  EXPECT_EQ(p.events[1].first, t0 + 250ms);
  // One event stands for both changes and carries the later state; "connected" is never sent on
  // its own.
  EXPECT_THAT(p.events[1].second, HasSubstr(R"("state":"reconnecting")"));
  // The ticks find nothing new.
  p.advance(3s);
  EXPECT_EQ(p.events.size(), 2u);
  // A change the engine does not signal goes out with the next tick.
  {
    // No Notify follows, so only the publisher's own tick each second can find this change, by
    // comparing the state with what it last sent.
    std::lock_guard lock(p.f.eng->mu);
    p.f.eng->st.Reason = "no network";
  }
  p.advance(1s);
  ASSERT_EQ(p.events.size(), 3u);
  EXPECT_THAT(p.events[2].second, HasSubstr(R"("reason":"no network")"));
}

TEST(PublisherTest, ANewSubscriberGetsOneEvent) {
  publisherRig p;
  // Time passes with nobody listening, so the event below can come only from the subscription.
  p.advance(5s);
  p.subscribers["status"] = 1;
  p.f.handler().OnSubscribe("status");
  p.io.poll();
  ASSERT_EQ(p.events.size(), 1u);
  EXPECT_EQ(p.events[0].second, *api::Encode(p.f.handler().Status()));
  p.advance(5s);
  // Later ticks find the same status as the one sent, so the subscriber does not get it again.
  EXPECT_EQ(p.events.size(), 1u);
}

// A geo index of categories (name, count, words), sorted as the file's.
std::shared_ptr<const geo::Index> geoIndexOf(geo::Kind k, std::vector<geo::Category> cats) {
  auto ix = std::make_shared<geo::Index>();
  ix->Kind = k;
  // The answers list categories in this order: "cn" is given last below, yet it is the one
  // returned for a limit of 1.
  std::sort(cats.begin(), cats.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
  ix->Categories = std::move(cats);
  return ix;
}

TEST(GeoMethodsTest, UpdateAndCategories) {
  fixture f;
  // Slot 0 is the site file. After the name come the count, the plain words, the skipped entries
  // and the attributes with their own counts.
  f.eng->indexes[0] = geoIndexOf(geo::Kind::Site, {{"google", 10, 0, 1, {{"ads", 3, 0}}},
                                                   {"googlefonts", 2, 0, 0, {}},
                                                   {"cn", 5, 0, 0, {}}});
  struct row {
    const char* name;
    std::string method, params, code, answer;
  };
  // The last column is the whole answer for a success and the message for a refusal. An unset kind
  // updates both files but is refused for categories, which has to read exactly one.
  const std::vector<row> rows{
      {"update both", "geo.update", "", "", ""},
      {"update ip", "geo.update", R"({"kind":"ip"})", "", ""},
      {"update other", "geo.update", R"({"kind":"dns"})", "INVALID_PARAMS", "kind is site or ip"},
      {"categories without kind", "geo.categories", "{}", "INVALID_PARAMS", "kind is required: site or ip"},
      {"categories of another kind", "geo.categories", R"({"kind":"Site"})", "INVALID_PARAMS", "kind is site or ip"},
      {"limit 0", "geo.categories", R"({"kind":"site","limit":0})", "INVALID_PARAMS", "limit is 1 to 20000"},
      {"limit past the most", "geo.categories", R"({"kind":"site","limit":20001})", "INVALID_PARAMS",
       "limit is 1 to 20000"},
      {"query in capitals", "geo.categories", R"({"kind":"site","query":"GOO"})", "",
       R"({"present":true,"categories":[{"name":"google","count":10,"skipped":1,"attrs":[{"name":"ads","count":3}]},)"
       R"({"name":"googlefonts","count":2,"skipped":0}],"total":2,"truncated":false})"},
      {"a limit is no truncation", "geo.categories", R"({"kind":"site","limit":1})", "",
       R"({"present":true,"categories":[{"name":"cn","count":5,"skipped":0}],"total":3,"truncated":false})"},
      {"absent file", "geo.categories", R"({"kind":"ip"})", "",
       R"({"present":false,"categories":[],"total":0,"truncated":false})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = f.call(r.method, r.params);
    EXPECT_EQ(codeOf(got), r.code) << messageOf(got);
    if (got) EXPECT_EQ(*got, r.answer);
    else EXPECT_EQ(messageOf(got), r.answer);
  }
  // All rows share one engine: the first adds site and ip, the second ip again, and the refused
  // one adds nothing.
  EXPECT_EQ(f.eng->updated, (std::vector<geo::Kind>{geo::Kind::Site, geo::Kind::IP, geo::Kind::IP}));

  // An index that is not ready within 5 s.
  rt::FakeClock clock;
  f.opts.Clock = &clock;
  // The handler from the rows above runs on another clock; it is rebuilt so that its 5 s deadline
  // follows the one the stalled index advances.
  f.h.reset();
  f.eng->stall = &clock;
  auto got = f.call("geo.categories", R"({"kind":"site"})");
  EXPECT_EQ(codeOf(got), "BUSY");
  EXPECT_EQ(messageOf(got), "the index of geosite.dat was not built within 5 s; try again");
}

// Many categories: the answer is cut to its byte budget with the exact
// total.
TEST(GeoMethodsTest, CategoriesCutToTheBudget) {
  std::vector<geo::Category> cats;
  // The padded numbers make all names equally long, so every category takes the same number of
  // bytes and the check for one more is fair.
  for (int i = 0; i < 20000; i++) cats.push_back({fmt::format("category-with-a-long-name-{:05}", i), 1, 0, 0, {}});
  auto ix = geoIndexOf(geo::Kind::Site, cats);
  auto out = publicGeoCategories(*ix, geoCategoriesQuery{});
  EXPECT_TRUE(out.Truncated);
  EXPECT_EQ(out.Total, 20000);
  EXPECT_LT(out.Categories.size(), 20000u);
  EXPECT_LE(stats::EncodedSize(out), maxGeoCategoriesBytes);
  // Repeats the last entry to show that the cut stopped at the first category that did not fit.
  out.Categories.push_back(out.Categories.back());
  EXPECT_GE(stats::EncodedSize(out), maxGeoCategoriesBytes) << "one more would have fitted";
}

// Rules naming geo categories are tested against the files the engine
// holds before they are saved.
TEST(GeoMethodsTest, RulesCheckedAgainstTheFiles) {
  struct row {
    const char* name;
    bool siteFile, ipFile;
    std::string params, code, message;
  };
  // The limits hold for all rules together: half and the other rule's half2 have 1,500,001 domains
  // each, which makes 3,000,002. wordy stays under that limit but exceeds the one for plain words.
  // The geoip:nl row succeeds, and a rule that names a file the engine does not hold is saved
  // unchecked.
  const std::vector<row> rows{
      {"a category the file lacks", true, false, R"({"domains":["geosite:nope"],"action":"block"})",
       "INVALID_CONFIG", "rule r1: geosite.dat does not hold geosite:nope"},
      {"an attribute the file lacks", true, false, R"({"domains":["geosite:small@cn"],"action":"block"})",
       "INVALID_CONFIG", "rule r1: geosite.dat does not hold geosite:small@cn"},
      {"no file: not tested", false, false, R"({"domains":["geosite:nope"],"action":"block"})", "", ""},
      {"held", true, false, R"({"domains":["geosite:small"],"action":"block"})", "", ""},
      {"too many domains with the other rule", true, false, R"({"domains":["geosite:half"],"action":"block"})",
       "LIMIT", "rule r1: the geosite categories named compile to 3000002 domains, at most 3000000"},
      {"too many plain words", true, false, R"({"domains":["geosite:wordy"],"action":"block"})", "LIMIT",
       "rule r1: the geosite categories named compile to 4100 Plain words, at most 4096"},
      {"geoip alone is not held to the site total", true, true, R"({"ips":["geoip:nl"],"action":"block"})", "",
       ""},
      {"too many ranges", true, true, R"({"ips":["geoip:big"],"action":"block"})", "LIMIT",
       "rule r1: the geoip codes named compile to 1000001 ranges, at most 1000000"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fixture f;
    f.eng->cfg.Rules.clear();
    policy::Rule other;
    other.ID = "big";
    other.Order = 1;
    // Put in past Change, so it is present without having been checked, and its domains count
    // towards the total of the rule being created.
    other.Domains = {"geosite:half2"};
    other.Action = "direct";
    f.eng->cfg.Rules.push_back(other);
    if (r.siteFile)
      f.eng->indexes[0] = geoIndexOf(geo::Kind::Site, {{"small", 10, 0, 0, {}},
                                                       {"half", 1500001, 0, 0, {}},
                                                       {"half2", 1500001, 0, 0, {}},
                                                       {"wordy", 4100, 4100, 0, {}}});
    if (r.ipFile) f.eng->indexes[1] = geoIndexOf(geo::Kind::IP, {{"nl", 10, 0, 0, {}}, {"big", 1000001, 0, 0, {}}});
    auto before = f.eng->cfg;
    auto got = f.call("rules.create", r.params);
    EXPECT_EQ(codeOf(got), r.code) << messageOf(got);
    EXPECT_EQ(messageOf(got), r.message);
    if (!r.code.empty()) EXPECT_EQ(f.eng->cfg, before);
    // The same test guards an update.
    if (r.code != "INVALID_CONFIG") continue;
    std::string upd = r.params;
    // Position 1 is just after the opening brace, so the id becomes the first key of the same
    // parameters.
    upd.insert(1, R"("id":"big",)");
    got = f.call("rules.update", upd);
    EXPECT_EQ(codeOf(got), r.code);
    // The message names the rule being updated, big, where the create above named the new id r1.
    EXPECT_THAT(messageOf(got), StartsWith("rule big: geosite.dat does not hold "));
  }
}

}  // namespace
}  // namespace vrx::methods

namespace vrx::methods {
namespace {

// lstat does not follow a link, so a link in place of a file would show its own mode. A path that
// cannot be read gives 0, which fails each comparison below.
unsigned modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 0777) : 0;
}

// The fake clock decides both the folder's name and the minute between dumps, so the test knows
// the exact path and need not wait.
TEST(DiagMethodsTest, DumpAtMostOnceAMinute) {
  fixture f;
  rt::FakeClock clock;
  f.opts.Clock = &clock;
  f.opts.Loops = 3;
  char t[] = "/tmp/vrx-diag-XXXXXX";
  const std::string data = ::mkdtemp(t);
  f.eng->info.DataDir = data;
  // A task that is live while the dump is taken is listed by its name.
  asio::io_context side;
  safe::Group tasks("diag test");
  // The coroutine is queued on a loop that is not running yet, so it is still live when the dump
  // lists the tasks.
  tasks.Go("parked for the dump", side.get_executor(), []() -> asio::awaitable<void> { co_return; });

  auto first = f.call("diag.dump");
  // The side loop has to run before the wait, since nothing else drives the task. Both come before
  // the first ASSERT, so a failed dump cannot leave the task unfinished.
  side.run();
  tasks.WaitBlocking();
  ASSERT_TRUE(first) << first.error().Message();
  const std::string dir = data + "/logs/diag-" + std::to_string(stats::UnixMilli(clock.Wall()));
  EXPECT_EQ(*first, R"({"path":")" + dir + R"("})");
  // The folder and both files are open to their owner only, whatever the dump contains.
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(dir + "/tasks.txt"), 0600u);
  EXPECT_EQ(modeOf(dir + "/runtime.json"), 0600u);
  EXPECT_THAT(*config::ReadFileBounded(dir + "/tasks.txt", 1 << 20),
              HasSubstr(R"("parked for the dump" in group "diag test")"));

  auto text = *config::ReadFileBounded(dir + "/runtime.json", 1 << 20);
  EXPECT_THAT(text, StartsWith("{\n  \"time\": "));
  auto facts = boost::json::parse(text).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : facts) keys.emplace_back(kv.key());
  // ElementsAre checks the order as well, so the file stays readable in a fixed layout.
  EXPECT_THAT(keys, ::testing::ElementsAre("time", "runtime", "threads", "tasks", "panics", "loops", "numCPU",
                                           "memory"));
  EXPECT_EQ(facts["time"].as_int64(), stats::UnixMilli(clock.Wall()));
  EXPECT_GE(facts["threads"].as_int64(), 2);  // the test's and the dump's
  EXPECT_GE(facts["tasks"].as_int64(), 1);
  // The value comes from Options.Loops and is not measured.
  EXPECT_EQ(facts["loops"].as_int64(), 3);
  EXPECT_GE(facts["numCPU"].as_int64(), 1);
  const auto& mem = facts["memory"].as_object();
  EXPECT_GT(mem.at("rss").as_int64(), 0);
  EXPECT_TRUE(mem.contains("heapInUse"));  // zero under a sanitizer's allocator
  EXPECT_EQ(f.log.Find("diagnostic dump written").at(0).Get("path"), dir);

  // 30 seconds after the first dump is too early; 31 more make 61, past the 60 counted from its
  // start. The refused request in between does not restart the count.
  clock.Advance(std::chrono::seconds(30));
  auto soon = f.call("diag.dump");
  EXPECT_EQ(codeOf(soon), "BUSY");
  EXPECT_EQ(messageOf(soon), "a diagnostic dump runs or was taken within the last minute");
  clock.Advance(std::chrono::seconds(31));
  auto later = f.call("diag.dump");
  ASSERT_TRUE(later) << later.error().Message();
  EXPECT_NE(*later, *first);
  EXPECT_EQ(modeOf(data + "/logs/diag-" + std::to_string(stats::UnixMilli(clock.Wall()))), 0700u);

  // A dump that cannot be written fails unmapped (INTERNAL to the client)
  // and still counts as the last one.
  clock.Advance(std::chrono::seconds(61));
  // Points the data folder at tasks.txt of the previous dump, whose name is the clock's time
  // 61,000 ms ago. That is a regular file, so no logs folder can be made below it and the dump has
  // to fail.
  f.eng->info.DataDir = data + "/logs/diag-" + std::to_string(stats::UnixMilli(clock.Wall()) - 61000) + "/tasks.txt";
  auto failed = f.call("diag.dump");
  EXPECT_THAT(codeOf(failed), StartsWith("unmapped: methods: diag dump: "));
  EXPECT_EQ(codeOf(f.call("diag.dump")), "BUSY");
  fs::remove_all(data);
}

}  // namespace
}  // namespace vrx::methods
