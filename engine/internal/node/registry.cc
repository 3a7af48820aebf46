/*
 * Holds the node's devices, sessions and access secrets, and runs the operations on them. After
 * start, one task owns the maps and flags: other tasks send it functions through mailbox_, where a
 * full box is reported or waited out, or through the inbox, which takes results of file jobs and
 * ended sessions without refusing. Edits of node.json run as jobs on the persister's task and post
 * their effect back once the file is written. Enrolling, opening a session and revoking wait until
 * the change is on disk before they go on. close must stop the registry task before the writer,
 * because the registry hands over its last records as it ends.
 */
#include "engine/internal/node/registry.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/node/errors.h"
#include "engine/internal/noise/crypto.h"

namespace vrx::node {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Both errors are wrapped, so a caller can match ErrOverloaded as well as the cause beneath it.
Error overloaded(const Error& e) { return errs::Errorf("%w: %w", ErrOverloaded, e); }

}  // namespace

registry::registry(registryHost& host, std::string configPath) : host_(host), configPath_(std::move(configPath)) {}

registry::~registry() = default;

// Nothing is running yet, so the fields are filled in directly. An error from loading or
// converting the device list is returned before a registry exists. The secrets are published here
// so that secretKeys has an answer before start.
Result<std::unique_ptr<registry>> registry::newRegistry(registryHost& host, std::string configPath, const Config& cfg,
                                                        const parsed& p, asio::thread_pool* pool, rt::Clock& clock) {
  auto records = loadDevices(devicesPath(configPath));
  if (!records) return records.error();
  auto devices = devicesFrom(*records);
  if (!devices) return devices.error();
  std::unique_ptr<registry> r(new registry(host, configPath));
  r->persist_ = std::make_unique<persister>(devicesPath(configPath), host.Log(), writeKeepingOwner, *records, clock, pool);
  r->devices_ = std::move(*devices);
  r->locked_ = cfg.Locked;
  r->secrets_ = secretSet{p.secrets, p.since};
  r->publish(r->secrets_);
  return r;
}

// Swaps in a new immutable copy instead of changing the old one, so a reader on another thread
// sees either the old set or the new one, not a mix of both.
void registry::publish(const secretSet& s) {
  std::atomic_store(&published_, std::make_shared<const secretSet>(s));
}

// Reads the published copy, not secrets_, and so needs no turn of the registry task. Before the
// first publish the list is empty.
std::vector<secret::Key> registry::secretKeys() const {
  auto s = std::atomic_load(&published_);
  std::vector<secret::Key> out;
  if (s)
    for (const auto& k : s->keys) out.push_back(secret::KeyFromArray(k));
  return out;
}

// The two loops get separate contexts and groups so that close can end them one after the other.
void registry::start(asio::any_io_executor ex) {
  auto [actorCtx, stopActor] = rt::WithCancel(rt::Background());
  auto [writerCtx, stopWriter] = rt::WithCancel(rt::Background());
  stopActor_ = stopActor;
  stopWriter_ = stopWriter;
  actors_.Loop(actorCtx, "node registry", ex, [this](Context c) { return run(c); });
  persister* p = persist_.get();
  writers_.Loop(writerCtx, "node persistence", ex, [p](Context c) { return p->run(c); });
}

asio::awaitable<void> registry::close() {
  // Only the first call does the work; a later one returns at once, even while the first is still
  // waiting.
  if (closed_.exchange(true)) co_return;
  // Closing quit_ first releases callers whose functions the registry task will no longer reach.
  quit_.Close();
  if (stopActor_) stopActor_();
  co_await actors_.Wait();
  // By now the registry task has submitted its final records, and the writer's last flush puts
  // them on disk. Stopped the other way round, they would reach a persister whose loop had ended.
  if (stopWriter_) stopWriter_();
  co_await writers_.Wait();
}

// The ways into the registry task.

asio::awaitable<Result<void>> registry::await(Context ctx, std::shared_ptr<rt::Latch> done) {
  if (!done->IsClosed()) co_await (done->Wait() || ctx.Done() || quit_.Wait());
  // done is tested before ctx, so a function that finished just as ctx ended still counts as
  // success.
  if (done->IsClosed()) co_return Result<void>{};
  if (ctx.IsDone()) co_return ctx.Err();
  co_return ErrStopped;
}

// Runs f on the registry task and waits for it, or answers ErrBusy at once when the mailbox does
// not take it. If ctx ends first, f stays queued and may run later, so f must own what it touches;
// this is why callers share their results through a shared_ptr and read them only on success.
asio::awaitable<Result<void>> registry::call(Context ctx, fn f) {
  auto done = std::make_shared<rt::Latch>();
  fn w = [f = std::move(f), done] {
    f();
    done->Close();
  };
  if (!mailbox_.TrySend(w)) co_return ErrBusy;
  co_return co_await await(ctx, done);
}

// Like call, but waits for room in the mailbox instead of answering ErrBusy.
asio::awaitable<Result<void>> registry::callBlocking(Context ctx, fn f) {
  auto done = std::make_shared<rt::Latch>();
  fn w = [f = std::move(f), done] {
    f();
    done->Close();
  };
  if (!mailbox_.TrySend(w)) {
    if (quit_.IsClosed()) co_return ErrStopped;
    auto sent = co_await (mailbox_.Send(w) || quit_.Wait() || ctx.Done());
    // The index tells which wait ended first: 0 the send, 1 quit_, 2 ctx. A send that completed
    // without success is reported as ErrStopped too.
    if (sent.index() != 0 || !std::get<0>(sent)) {
      if (sent.index() == 2) co_return ctx.Err();
      co_return ErrStopped;
    }
  }
  co_return co_await await(ctx, done);
}

// w must not be null, so it has to come from an urgent submit. When ctx ends first the write is
// not called off and may still succeed.
asio::awaitable<Result<void>> registry::durable(Context ctx, writeWait w) {
  auto got = co_await (w->Receive() || ctx.Done());
  if (got.index() == 1) co_return ctx.Err();
  auto& err = std::get<0>(got);
  if (err && *err) co_return errs::Errorf("%w: %w", ErrPersist, *err);
  co_return Result<void>{};
}

// Takes f without a size limit and without waiting, so a file job can hand over its result even
// when the mailbox is full. Posted functions run on the registry task in the order they were
// posted.
void registry::post(fn f) {
  {
    std::lock_guard lock(inbox_.mu);
    inbox_.tasks.push_back(std::move(f));
  }
  wake_.Notify();
}

Result<void> registry::submitJob(fileJob j) {
  {
    std::lock_guard lock(inbox_.mu);
    // Jobs post their effects to the inbox, so new ones are refused while maxJobs effects are
    // still to be applied. Without this a slow registry task would let the inbox grow.
    if (inbox_.tasks.size() >= maxJobs) return ErrBusy;
  }
  return persist_->submitJob(std::move(j));
}

// Runs work on the persister's task, or on its pool, and brings back the result. work must
// therefore leave devices_, sessions_ and the other task-owned fields alone and use post to change
// them. When ctx ends early the job stays queued and its file change still happens.
template <class T>
asio::awaitable<Result<T>> registry::job(Context ctx, std::function<Result<T>()> work) {
  struct state {
    std::optional<Result<T>> out;
    rt::Latch done;
  };
  auto st = std::make_shared<state>();
  fileJob j{[st, work] {
              st->out.emplace(work());
              st->done.Close();
            },
            [st](Error e) {
              // A crash fills the same slot as a result, so the caller is woken in either case.
              st->out.emplace(e);
              st->done.Close();
            }};
  if (auto r = submitJob(std::move(j)); !r) co_return r.error();
  if (!st->done.IsClosed()) co_await (st->done.Wait() || ctx.Done());
  if (!st->done.IsClosed()) co_return ctx.Err();
  co_return std::move(*st->out);
}

// The registry task.

asio::awaitable<void> registry::run(Context ctx) {
  for (;;) {
    // Ready only waits and takes nothing; the steps below do the taking. The tests before it skip
    // the wait when work is already there.
    if (!ctx.IsDone() && !wake_.IsSet() && mailbox_.Size() == 0)
      co_await (ctx.Done() || wake_.Ready() || mailbox_.Ready());
    if (ctx.IsDone()) break;
    // The inbox goes before the mailbox, and only one call is run per turn, so ended sessions and
    // file results are applied before the next call looks at the maps.
    if (wake_.TryTake()) {
      drainInbox();
      continue;
    }
    if (auto f = mailbox_.TryReceive()) (*f)();
  }
  // Effects posted up to now are applied first, so that the records handed over next include them.
  drainInbox();
  (void)persist_->submit(records(), false);
}

void registry::drainInbox() {
  std::vector<sessionPtr> ended;
  std::vector<fn> tasks;
  {
    std::lock_guard lock(inbox_.mu);
    // The lists are swapped out so that the tasks run without the lock; one that called post while
    // it was held would deadlock.
    ended.swap(inbox_.closed);
    tasks.swap(inbox_.tasks);
  }
  for (const auto& s : ended) {
    if (auto it = sessions_.find(s->id); it != sessions_.end() && it->second == s) sessions_.erase(it);
    // A replaced session usually ends after its successor is in current_. Comparing the pointers
    // keeps its late report from erasing the new session.
    if (auto it = current_.find(s->device); it != current_.end() && it->second == s) current_.erase(it);
  }
  for (auto& t : tasks) t();
}

// Only queues the session. The maps change later, on the registry task, so this may be called from
// any thread and from within a loop over sessions_.
void registry::closed(sessionPtr s) {
  {
    std::lock_guard lock(inbox_.mu);
    inbox_.closed.push_back(std::move(s));
  }
  wake_.Notify();
}

// Sends an empty function through the mailbox: success shows that the registry task is taking
// calls.
asio::awaitable<Result<void>> registry::Probe(Context ctx) {
  fn nothing = [] {};
  co_return co_await callBlocking(ctx, std::move(nothing));
}

// Admission.

namespace {

// Passes the handshake's questions on to the registry. It holds a plain reference, so the registry
// must outlive it.
class registryAdmission final : public handshake::Admission {
 public:
  explicit registryAdmission(registry& r) : r_(r) {}
  asio::awaitable<Result<Attachment>> Attach(Context ctx, handshake::PublicKey device,
                                             handshake::Hello hello) override {
    return r_.Attach(std::move(ctx), device, std::move(hello));
  }
  asio::awaitable<Result<handshake::DeviceRecord>> Device(Context ctx, handshake::PublicKey device) override {
    return r_.Device(std::move(ctx), device);
  }
  asio::awaitable<Result<ReplayFilterPtr>> Enroll(Context ctx, handshake::PublicKey device,
                                                  std::string name) override {
    return r_.Enroll(std::move(ctx), device, std::move(name));
  }

 private:
  registry& r_;
};

}  // namespace

std::shared_ptr<handshake::Admission> registry::admission() { return std::make_shared<registryAdmission>(*this); }

// A key that is not in devices_ leaves the record at its default value, which is returned as a
// success.
asio::awaitable<Result<handshake::DeviceRecord>> registry::Device(Context ctx, DeviceKey key) {
  auto out = std::make_shared<handshake::DeviceRecord>();
  fn status = [this, key, out] {
    if (auto it = devices_.find(key); it != devices_.end()) {
      *out = {it->second->revoked ? DeviceRevoked : DeviceEnrolled, it->second->filter};
    }
  };
  auto r = co_await call(ctx, std::move(status));
  if (!r) co_return overloaded(r.error());
  co_return *out;
}

// Enrolling a known, unrevoked device again just returns its filter, without a write and even when
// enrolment is locked. A new device is added to the map first, and its filter is returned only
// once the write with it has succeeded.
asio::awaitable<Result<ReplayFilterPtr>> registry::Enroll(Context ctx, DeviceKey key, std::string name) {
  struct state {
    Error refusal;
    ReplayFilterPtr filter;
    writeWait wait;
    Error submitErr;
  };
  auto st = std::make_shared<state>();
  fn enroll = [this, key, name, st] {
    if (auto it = devices_.find(key); it != devices_.end()) {
      if (it->second->revoked) st->refusal = ErrRevoked;
      else st->filter = it->second->filter;
      return;
    }
    if (locked_) {
      st->refusal = ErrLocked;
      return;
    }
    // Revoked devices keep their entries and count towards this limit.
    if (devices_.size() >= MaxDevices) {
      st->refusal = ErrDeviceLimit;
      return;
    }
    auto d = std::make_shared<device>();
    d->key = key;
    d->name = name;
    d->first = d->last = NowLocal();
    d->filter = NewReplayFilter();
    devices_.emplace(key, d);
    host_.Log().Info("device enrolled", "id", d->id(), "name", escapeName(name));
    auto w = persist_->submit(records(), true);
    if (!w) st->submitErr = w.error();
    else st->wait = *w;
    st->filter = d->filter;
  };
  auto r = co_await call(ctx, std::move(enroll));
  if (!r) co_return overloaded(r.error());
  if (st->refusal) co_return st->refusal;
  if (st->submitErr) co_return overloaded(st->submitErr);
  if (st->wait) {
    if (auto d = co_await durable(ctx, st->wait); !d) co_return overloaded(d.error());
  }
  co_return st->filter;
}

// Decides whether hello may open a new session. With a current session created at 500, a hello
// stamped 500 is refused as a replay and one stamped 501 passes. Must run on the registry task.
Result<void> registry::admitNew(const DeviceKey& key, const handshake::Hello& hello) const {
  auto it = devices_.find(key);
  if (it == devices_.end() || it->second->revoked) return ErrRevoked;
  if (auto c = current_.find(key); c != current_.end() && c->second->created >= hello.Timestamp) return ErrReplay;
  if (stopping_) return ErrOverloaded;
  return {};
}

void registry::seen(device& d, std::string_view name) {
  d.last = NowLocal();
  // An empty name keeps the one already stored.
  if (!name.empty()) d.name = std::string(name);
}

asio::awaitable<Result<Attachment>> registry::Attach(Context ctx, DeviceKey key, handshake::Hello hello) {
  struct state {
    Error refusal;
    Attachment att;
    writeWait wait;
  };
  // Joining adds a carrier to a session that exists. It needs one turn of the registry task, and
  // its record change is not urgent, so it does not wait for the disk.
  if (hello.Intent == handshake::IntentJoin) {
    auto st = std::make_shared<state>();
    fn join = [this, key, hello, st] {
      auto it = devices_.find(key);
      if (it == devices_.end() || it->second->revoked) {
        st->refusal = ErrRevoked;
        return;
      }
      seen(*it->second, hello.DeviceName);
      (void)persist_->submit(records(), false);
      auto s = sessions_.find(hello.Session);
      // A session of another device gets the same answer as one that does not exist or has ended.
      if (s == sessions_.end() || s->second->device != key || !s->second->sess || s->second->sess->Ended()) {
        st->refusal = ErrSessionUnknown;
        return;
      }
      // The count is handed out before it is raised, so two joins of one session get different
      // numbers.
      st->att = Attachment{s->second->id, false, false, s->second->carriers++};
    };
    auto r = co_await call(ctx, std::move(join));
    if (!r) co_return overloaded(r.error());
    if (st->refusal) co_return st->refusal;
    co_return st->att;
  }

  // A new session takes two turns of the registry task with a disk write between them: prepare
  // checks and saves the device's record, commit checks again and creates the session.
  auto prep = std::make_shared<state>();
  fn prepare = [this, key, hello, prep] {
    if (auto a = admitNew(key, hello); !a) {
      prep->refusal = a.error();
      return;
    }
    seen(*devices_.at(key), hello.DeviceName);
    auto w = persist_->submit(records(), true);
    if (!w) prep->refusal = overloaded(w.error());
    else prep->wait = *w;
  };
  auto r = co_await call(ctx, std::move(prepare));
  if (!r) co_return overloaded(r.error());
  if (prep->refusal) co_return prep->refusal;
  if (auto d = co_await durable(ctx, prep->wait); !d) co_return overloaded(d.error());

  auto st = std::make_shared<state>();
  fn commit = [this, key, hello, st] {
    // Other calls ran while the write was awaited. The device may have been revoked, a newer hello
    // may have won, or stopAll may have begun, so the first check no longer holds.
    if (auto a = admitNew(key, hello); !a) {
      st->refusal = a.error();
      return;
    }
    auto s = std::make_shared<nodeSession>();
    s->device = key;
    s->created = hello.Timestamp;
    // An id equal to the default SessionID is drawn again, so no session is stored under that
    // value.
    do {
      if (Error e = noise::SystemRand(s->id)) {
        st->refusal = overloaded(e);
        return;
      }
    } while (s->id == handshake::SessionID{});
    // The session enters the maps only after the host has made it, so a failure here leaves
    // nothing to undo.
    auto made = host_.NewSession(s, hello);
    if (!made) {
      st->refusal = overloaded(made.error());
      return;
    }
    s->sess = *made;
    auto live = s->sess;
    // The task holds its own reference, so the session object lives at least until its Wait
    // returns.
    host_.Tasks().Go("node session", host_.Executor(), [live]() -> asio::awaitable<void> { co_await live->Wait(); });
    sessions_[s->id] = s;
    sessionPtr previous;
    if (auto c = current_.find(key); c != current_.end()) previous = c->second;
    // The new session becomes current before the old one is shut down. The old one stays in
    // sessions_ until its end is reported through closed.
    current_[key] = s;
    if (previous && previous->sess) previous->sess->Shutdown(CodeReplaced, "replaced by a new session of the device");
    st->att = Attachment{s->id, true, previous != nullptr, 0};
  };
  r = co_await call(ctx, std::move(commit));
  if (!r) co_return overloaded(r.error());
  if (st->refusal) co_return st->refusal;
  co_return st->att;
}

// Finds a session by id for the device that owns it, within lookupTimeout. A revoked device is
// refused even while its sessions are still in the map.
asio::awaitable<Result<registry::sessionPtr>> registry::session(Context ctx, handshake::SessionID id, DeviceKey key) {
  auto [c, cancel] = rt::WithTimeout(ctx, lookupTimeout);
  struct state {
    Error refusal;
    sessionPtr s;
  };
  auto st = std::make_shared<state>();
  fn lookup = [this, id, key, st] {
    if (auto it = devices_.find(key); it != devices_.end() && it->second->revoked) {
      st->refusal = ErrRevoked;
      return;
    }
    auto s = sessions_.find(id);
    if (s == sessions_.end() || s->second->device != key) {
      st->refusal = ErrSessionUnknown;
      return;
    }
    st->s = s->second;
  };
  auto r = co_await call(c, std::move(lookup));
  cancel();
  if (!r) co_return r.error();
  if (st->refusal) co_return st->refusal;
  co_return st->s;
}

asio::awaitable<std::vector<registry::sessionPtr>> registry::stopAll() {
  auto [c, cancel] = rt::WithTimeout(rt::Background(), stopTimeout);
  auto out = std::make_shared<std::vector<sessionPtr>>();
  fn collect = [this, out] {
    // The flag is set in the same turn that collects the sessions, so admitNew lets none be added
    // after the list was made.
    stopping_ = true;
    for (const auto& [id, s] : sessions_) out->push_back(s);
  };
  auto r = co_await callBlocking(c, std::move(collect));
  cancel();
  // After a timeout collect may still run and fill the shared list, so an empty one is returned
  // instead of reading it.
  if (!r) co_return std::vector<sessionPtr>{};
  co_return *out;
}

// Control operations.

asio::awaitable<Result<DeviceList>> registry::Devices(Context ctx) {
  auto out = std::make_shared<DeviceList>();
  fn list = [this, out] {
    for (const auto& d : sortedDevices(devices_)) {
      int64_t carriers = 0;
      // Carriers are counted for a live session of an unrevoked device; otherwise the number stays
      // 0.
      if (auto c = current_.find(d->key); c != current_.end() && !d->revoked && c->second->sess &&
                                          !c->second->sess->Ended())
        carriers = c->second->sess->Carriers();
      out->Devices.push_back(d->info(carriers));
    }
    out->Locked = locked_;
    out->Secrets = int64_t(secrets_.keys.size());
  };
  auto r = co_await call(ctx, std::move(list));
  if (!r) co_return r.error();
  co_return *out;
}

// Writes the flag to node.json first and changes locked_ afterwards, so a failed write leaves
// enrolment as it was. The caller waits twice, for the file job and then for the registry task to
// apply it.
asio::awaitable<Result<void>> registry::SetLocked(Context ctx, bool locked) {
  auto applied = std::make_shared<rt::Latch>();
  std::function<Result<int>()> work = [this, locked, applied]() -> Result<int> {
    auto r = editConfig(configPath_, persist_->writer(), [&](const Config&) { return configEdit{"locked", locked}; });
    if (!r) return r.error();
    post([this, locked, applied] {
      locked_ = locked;
      host_.Log().Info("enrolment", "locked", locked);
      applied->Close();
    });
    return 0;
  };
  auto r = co_await job<int>(ctx, work);
  if (!r) co_return r.error();
  co_return co_await await(ctx, applied);
}

node::Settings registry::reportSettings(const Config& c) {
  node::Settings s{host_.AllowPrivate(), c.Ports, ""};
  std::string serving = host_.ServingPorts();
  // Serving stays empty while the host serves the ports in the file, and is filled only when the
  // two differ.
  if (serving != c.Ports) s.Serving = serving;
  return s;
}

// Reading the file as a job keeps it from overlapping with an edit, since jobs run one at a time.
asio::awaitable<Result<node::Settings>> registry::Settings(Context ctx) {
  std::function<Result<node::Settings>()> work = [this]() -> Result<node::Settings> {
    auto text = readBounded(configPath_);
    if (!text) return errs::Errorf("%w: node.json cannot be read: %w", ErrConfig, text.error());
    auto c = decodeConfig(*text);
    if (!c) return c.error();
    return reportSettings(c->first);
  };
  co_return co_await job<node::Settings>(ctx, work);
}

asio::awaitable<Result<node::Settings>> registry::UpdateSettings(Context ctx, settingsUpdate u) {
  std::function<Result<node::Settings>()> work = [this, u]() -> Result<node::Settings> {
    auto r = editConfigFields(configPath_, persist_->writer(), [&](const Config&) { return settingsEdits(u); });
    if (!r) return r.error();
    if (u.AllowPrivate) {
      // Reached only after the edit succeeded, and takes the value from the config that the edit
      // returned, so host and file agree.
      host_.SetAllowPrivate(r->first.AllowPrivate);
      host_.Log().Info("private destinations", "allowed", r->first.AllowPrivate);
    }
    if (u.Ports)
      host_.Log().Info("ports written to node.json; they take effect at the next start", "ports", r->first.Ports,
                       "serving", host_.ServingPorts());
    return reportSettings(r->first);
  };
  co_return co_await job<node::Settings>(ctx, work);
}

// Revocation and rotation.

void registry::cut(const DeviceKey& key) {
  for (const auto& [id, s] : sessions_) {
    if (s->device == key && s->sess) s->sess->Shutdown(CodeRevoked, "device revoked");
  }
}

// Marks the device, ends its sessions, waits for the record to reach the disk and then rotates the
// access secret. Calling it again for the same device is how an interrupted revocation is
// completed: the followed test keeps a rotation that is already done from being repeated.
asio::awaitable<Result<Outcome>> registry::Revoke(Context ctx, std::string query) {
  struct state {
    Error refusal;
    DeviceInfo info;
    rotationTest followed;
    writeWait wait;
    Error submitErr;
  };
  auto st = std::make_shared<state>();
  fn mark = [this, query, st] {
    auto marked = markRevoked(devices_, query, NowUTC());
    if (!marked) {
      st->refusal = marked.error();
      return;
    }
    auto [d, now] = *marked;
    if (now) {
      d->revokedHere = true;
      d->rotationsAtRevoke = rotations_.load();
    }
    if (d->revokedHere) {
      // For a device revoked during this run the rotation counter decides: revoked at count 2, the
      // test holds from count 3 on, whatever the clock says.
      uint64_t at = d->rotationsAtRevoke;
      st->followed = [this, at](const std::vector<Time>&) { return rotations_.load() > at; };
    } else {
      // The counter says nothing about a revocation made before this process started, so the
      // stored time is compared with the times of the secrets.
      Time revokedAt = d->revokedAt;
      st->followed = [revokedAt](const std::vector<Time>& since) { return rotatedSince(since, revokedAt); };
    }
    // Sessions are cut before the write, so they end even if saving fails.
    cut(d->key);
    st->info = d->info(0);
    host_.Log().Info("device revoked", "id", d->id());
    auto w = persist_->submit(records(), true);
    if (!w) st->submitErr = w.error();
    else st->wait = *w;
  };
  auto r = co_await call(ctx, std::move(mark));
  if (!r) co_return r.error();
  if (st->refusal) co_return st->refusal;
  if (st->submitErr) co_return st->submitErr;
  if (auto d = co_await durable(ctx, st->wait); !d) co_return d.error();
  auto out = co_await rotate(ctx, st->followed);
  if (!out) co_return out.error();
  out->Device = st->info;
  co_return out;
}

asio::awaitable<Result<Outcome>> registry::RotateSecret(Context ctx) { co_return co_await rotate(ctx, nullptr); }

// Replaces the access secret in node.json and has the registry adopt the new set. With a followed
// test that already holds, it returns the present link instead; a null test always rotates.
asio::awaitable<Result<Outcome>> registry::rotate(Context ctx, rotationTest followed) {
  auto applied = std::make_shared<rt::Latch>();
  std::function<Result<Outcome>()> work = [this, followed, applied]() -> Result<Outcome> {
    if (followed) {
      auto text = readBounded(configPath_);
      if (!text) return errs::Errorf("%w: %w", ErrPersist, text.error());
      auto c = decodeConfig(*text);
      if (!c) return c.error();
      // Tested inside the job, so a rotation that was queued ahead of this one is already counted.
      if (followed(c->second.since)) {
        auto link = linkOf(c->first, c->second);
        if (!link) return link.error();
        // The latch goes through the inbox so that it closes behind the adopt of an earlier
        // rotation. The caller then returns with that rotation in force, not merely written.
        post([applied] { applied->Close(); });
        Outcome o;
        o.Link = *link;
        return o;
      }
    }
    std::pair<Config, parsed> written;
    auto o = rotateConfigFile(configPath_, persist_->records(), NowUTC(), persist_->writer(), &written);
    if (!o) return o.error();
    // Counted only once the file is written, so a failed rotation does not satisfy a later Revoke.
    rotations_.fetch_add(1);
    secretSet set{written.second.secrets, written.second.since};
    post([this, set, applied] {
      adopt(set);
      applied->Close();
    });
    return o;
  };
  auto r = co_await job<Outcome>(ctx, work);
  if (!r) co_return r.error();
  // An error here does not undo the rotation: the file already holds the new secret, and the
  // posted adopt stays queued.
  if (auto a = co_await await(ctx, applied); !a) co_return a.error();
  co_return r;
}

void registry::adopt(secretSet set) {
  secrets_ = std::move(set);
  // Published before the sessions are touched, so whoever calls secretKeys as a result of DrainOne
  // finds the new set.
  publish(secrets_);
  host_.Log().Info("access secret rotated", "secrets", secrets_.keys.size());
  for (const auto& [key, s] : current_) {
    auto d = devices_.find(key);
    if (d == devices_.end() || d->second->revoked || !s->sess || s->sess->Ended()) continue;
    s->sess->DrainOne();
  }
}

}  // namespace vrx::node
