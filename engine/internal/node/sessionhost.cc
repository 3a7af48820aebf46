/*
 * Turns admitted devices into sessions and hands their carriers to them. newSession wires a
 * session's callbacks to the stream relays, the flow table and the registry; attach and attachUDP
 * look up the record, wrap the connection in a counted carrier and join it to the session. The
 * counters of carriers and streams, with the live flows and the memory budget, feed the load in
 * status(). Session callbacks hold a bare pointer to the host, which must therefore outlive the
 * sessions and their relays.
 */
#include "engine/internal/node/sessionhost.h"

#include <algorithm>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/handshake/handshake.h"
#include "engine/internal/node/flows.h"
#include "engine/internal/session/looped.h"
#include "engine/internal/session/streamcarrier.h"
#include "engine/internal/session/udpcarrier.h"
#include "engine/internal/wire/buf.h"

namespace vrx::node {

namespace {

// A device's session as the registry drives it.
class deviceSession final : public liveSession {
 public:
  explicit deviceSession(std::shared_ptr<session::Session> s) : s_(std::move(s)) {}

  void Shutdown(uint64_t code, std::string reason) override { s_->Close(wire::ErrorCode(code), std::move(reason)); }
  int64_t Carriers() override { return s_->Carriers(); }
  // A session has ended once it carries an error, whatever the reason for its close.
  bool Ended() override { return bool(s_->Err()); }
  void DrainOne() override {
    // A snapshot: the index from drainChoice is valid for this vector only. Without a candidate
    // nothing is drained.
    auto carriers = s_->CarrierInfo();
    if (auto i = drainChoice(carriers)) s_->Drain(carriers[*i].Carrier);
  }
  asio::awaitable<void> Wait() override { co_await s_->Wait(); }
  void Goaway(uint64_t code) override { s_->Goaway(wire::ErrorCode(code)); }

  // Not part of liveSession; join reaches it by casting the record's session back to this class.
  session::Session& session() { return *s_; }

 private:
  std::shared_ptr<session::Session> s_;
};

// Counts a carrier among the server's open carriers until its first close,
// whoever closes it.
class counted {
 public:
  // Neither construction nor destruction changes the number: join adds one beforehand, and only
  // Close or forget takes it back.
  explicit counted(std::atomic<int64_t>& open) : count_(open) {}
  virtual ~counted() = default;
  void forget() { count_.forget(); }

 protected:
  carrierCount count_;
};

// A wrapper hides the extra abilities of the carrier inside it, so each of these interfaces is
// implemented again here and passed on.
class countedCarrier final : public session::Carrier,
                             public session::BatchWriter,
                             public counted,
                             public session::ConnectTimer,
                             public session::ClockOffsetter,
                             public session::Looped {
 public:
  countedCarrier(std::shared_ptr<session::StreamCarrier> c, std::atomic<int64_t>& open)
      : counted(open), c_(std::move(c)) {}

  Result<void> Close() override {
    // Repeated closes lower the count once: with 5 open, two calls leave 4.
    count_.forget();
    return c_->Close();
  }
  bool Datagram() const override { return c_->Datagram(); }
  int MaxRecord() const override { return c_->MaxRecord(); }
  uint64_t Number() const override { return c_->Number(); }
  asio::awaitable<Result<session::Record>> ReadRecord(std::span<uint8_t> buf) override {
    // Hands on the inner awaitable without a coroutine of its own; buf must stay valid until the
    // read completes.
    return c_->ReadRecord(buf);
  }
  asio::awaitable<Result<void>> WriteRecord(uint64_t num, std::span<uint8_t> buf, size_t n) override {
    return c_->WriteRecord(num, buf, n);
  }
  asio::awaitable<Result<void>> WriteRecords(uint64_t num, std::span<const session::OutRecord> recs) override {
    return c_->WriteRecords(num, recs);
  }
  rt::Duration ConnectTime() const override { return c_->ConnectTime(); }
  std::pair<rt::Duration, bool> ClockOffset() const override { return c_->ClockOffset(); }
  asio::any_io_executor Executor() const override { return c_->Executor(); }

 private:
  std::shared_ptr<session::StreamCarrier> c_;
};

class countedUDP final : public session::UDPCarrierOf<carrier::NodeUDPConn>, public counted, public session::Looped {
 public:
  countedUDP(std::shared_ptr<carrier::NodeUDPConn> c, std::atomic<int64_t>& open, asio::any_io_executor fallback)
      : UDPCarrierOf(std::move(c)), counted(open), fallback_(std::move(fallback)) {}

  // The port's loop, where its datagrams arrive.
  asio::any_io_executor Executor() const override { return c_->Executor() ? c_->Executor() : fallback_; }

  Result<void> Close() override {
    count_.forget();
    return UDPCarrierOf::Close();
  }

 private:
  // Stands in when the connection names no loop; attachUDP passes the host's executor.
  asio::any_io_executor fallback_;
};

// Both false means that the carrier found no session for another reason, such as a failed lookup
// or a session that had ended.
struct joined {
  bool attached = false;
  bool revoked = false;
};

// Attaches the carrier that make builds to the session the registry names,
// counting it among the open carriers while the session holds it.
asio::awaitable<joined> join(Context ctx, sessionHost::lookupFunc lookup, std::atomic<int64_t>& carriers,
                             std::function<std::shared_ptr<session::Carrier>()> make) {
  auto rec = co_await lookup(ctx);
  if (!rec) co_return joined{false, errs::Is(rec.error(), ErrRevoked)};
  // Null when the record has no session yet as well as when it is of another class; both end as
  // neither attached nor revoked.
  auto* ds = dynamic_cast<deviceSession*>((*rec)->sess.get());
  if (ds == nullptr) co_return joined{};
  // Counted before Attach, because the session may close the carrier as soon as it has it; adding
  // afterwards could let the number fall below zero for a moment.
  carriers.fetch_add(1);
  auto c = make();
  // On refusal only the count is taken back here; closing the connection is left to the caller.
  if (ds->session().Attach(c)) co_return joined{true, false};
  // Every carrier make builds is counted.
  std::dynamic_pointer_cast<counted>(c)->forget();
  // Catches a device revoked between the lookup and Attach, so that it is reported like one the
  // lookup refused.
  co_return joined{false, closedWith(ds->session(), CodeRevoked)};
}

// The session's datagram service as its flow table sees it. It holds the
// session weakly: the session's handlers hold the table.
class sessionSink final : public datagramSink {
 public:
  explicit sessionSink(std::weak_ptr<session::Session> s) : s_(std::move(s)) {}
  Result<void> SendDatagram(uint64_t flow, const wire::Addr& src, std::span<const uint8_t> payload) override {
    // The locked pointer keeps the session alive for the length of the call.
    if (auto s = s_.lock()) return s->SendDatagram(flow, src, payload);
    return session::ErrClosed;
  }
  void CloseFlow(uint64_t flow) override {
    if (auto s = s_.lock()) s->CloseFlow(flow);
  }
  // Yields an empty executor once the session is gone, so the caller has to test it before use.
  asio::any_io_executor Loop() override {
    if (auto s = s_.lock()) return s->DatagramLoop();
    return {};
  }

 private:
  std::weak_ptr<session::Session> s_;
};

}  // namespace

sessionHost::sessionHost(sessionDeps deps) : deps_(std::move(deps)) {
  // The flag is loaded at each check, not when the host is built. Without a flag, private
  // destinations count as not allowed.
  auto check = [allow = deps_.allowPrivate](const asio::ip::tcp::endpoint& ep) -> Error {
    auto r = checkDestination(ep.address(), allow && allow->load());
    return r ? Error() : r.error();
  };
  dialer_ = outbound::Checked(std::move(check));
  // Rooted in the background context and not in the server's, so relays go on through the drain
  // after the server's context has ended, until stopRelays.
  std::tie(relays_, stopRelays_) = rt::WithCancel(rt::Background());
}

// Also covers a host dropped without stopRelays, as when NewServer fails after building it.
sessionHost::~sessionHost() { stopRelays_(); }

void sessionHost::stopRelays() { stopRelays_(); }

Result<std::shared_ptr<liveSession>> sessionHost::newSession(const std::shared_ptr<nodeSession>& rec,
                                                             const handshake::Hello& hello) {
  auto dials = std::make_shared<dialSlots>();
  // The table's parent is relays_, so stopRelays reaches the flows too. Without newFlows no
  // datagram handlers are set below.
  std::shared_ptr<flowTable> flows = deps_.newFlows ? deps_.newFlows(relays_) : nullptr;

  session::Config c;
  c.Role = session::RoleNode;
  c.Local = {handshake::DefaultStreamWindow, handshake::DefaultSessionWindow};
  // Only the peer's windows come from the device's Hello; the other settings are the node's own.
  c.Peer = {hello.StreamWindow, hello.SessionWindow};
  c.MaxStreams = handshake::DefaultMaxStreams;
  c.MaxDatagram = handshake::DefaultMaxDatagram;
  c.Grace = std::chrono::seconds(handshake::DefaultGrace);
  c.Budget = deps_.budget;
  c.Logger = deps_.log;
  c.Executor = deps_.ex;
  c.Status = [this] { return status(); };
  // Starts the relay as a task, so the handler returns without waiting for a dial. The relay holds
  // its stream and the session's shared dial slots by pointer copies of its own.
  c.Handlers.StreamOpened = [this, dials](session::StreamPtr st) {
    auto fn = [this, dials, st] { return relay(dials, st); };
    deps_.group->Go("node stream", deps_.ex, std::move(fn));
  };
  if (flows) {
    c.Handlers.Datagram = [flows](uint64_t id, const wire::RawAddr& dst, std::span<const uint8_t> payload) {
      flows->fromClient(id, dst, payload);
    };
    c.Handlers.FlowClosed = [flows](uint64_t id) { flows->clientClosed(id); };
  }
  // The record owns the session and the session owns this handler; a strong pointer back would
  // keep all three alive for good.
  std::weak_ptr<nodeSession> weak = rec;
  c.Handlers.Closed = [this, flows, weak](Error err) {
    // The flows are closed before the registry is told. A record that is already gone has nobody
    // left to inform.
    if (flows) flows->closeAll();
    deps_.log->Info("session closed", "err", err);
    if (auto r = weak.lock(); r && deps_.closed) deps_.closed(r);
  };

  auto s = session::Session::New(std::move(c));
  if (!s) {
    // Without a session nothing else here would close the table made above.
    if (flows) flows->closeAll();
    return s.error();
  }
  // Set only now because each side needs the other: the session's handlers were built with the
  // table, and the sink needs the finished session.
  if (flows) flows->setSink(std::make_shared<sessionSink>(*s));
  rec->dials = dials;
  rec->flows = flows;
  return std::shared_ptr<liveSession>(std::make_shared<deviceSession>(*s));
}

asio::awaitable<void> sessionHost::attach(Context ctx, carrier::ConnPtr conn, asio::any_io_executor connLoop,
                                          lookupFunc lookup) {
  std::atomic<int64_t>& open = carriers_;
  // Runs inside join after a successful lookup, so a carrier refused by the registry is neither
  // built nor counted.
  std::function<std::shared_ptr<session::Carrier>()> make = [conn, connLoop, &open] {
    return std::make_shared<countedCarrier>(std::make_shared<session::StreamCarrier>(conn, connLoop), open);
  };
  auto j = co_await join(std::move(ctx), std::move(lookup), carriers_, std::move(make));
  if (j.attached) co_return;
  // The notice needs an open connection, so it goes before Close.
  if (j.revoked) co_await closeRevoked(conn, *deps_.log);
  conn->Close();
}

asio::awaitable<bool> sessionHost::attachUDP(Context ctx, std::shared_ptr<carrier::NodeUDPConn> conn,
                                             lookupFunc lookup) {
  std::atomic<int64_t>& open = carriers_;
  asio::any_io_executor fallback = deps_.ex;
  std::function<std::shared_ptr<session::Carrier>()> make = [conn, fallback, &open] {
    return std::make_shared<countedUDP>(conn, open, fallback);
  };
  auto j = co_await join(std::move(ctx), std::move(lookup), carriers_, std::move(make));
  // A revoked device also gives false here; the caller does not learn the reason.
  co_return j.attached;
}

session::NodeStatus sessionHost::status() {
  auto& b = *deps_.budget;
  // At least 1, so that a budget without a limit cannot divide by zero.
  uint64_t limit = uint64_t(std::max<int64_t>(b.Limit(), 1));
  // Load is in thousandths, multiplied before dividing to keep the fraction: 48 MiB used of 64
  // give 750, where dividing first would give 0.
  uint64_t load = uint64_t(std::max<int64_t>(b.Used(), 0)) * 1000 / limit;
  if (deps_.nofile != 0) {
    int64_t open = carriers_.load() + streams_.load() + (deps_.liveFlows ? deps_.liveFlows() : 0);
    // The scarcer resource decides: 300 open of 1024 descriptors are 292, so a memory load of 750
    // stands. When the descriptor limit is unknown, memory alone counts.
    load = std::max(load, uint64_t(std::max<int64_t>(open, 0)) * 1000 / deps_.nofile);
  }
  session::NodeStatus st;
  // Use may run past the limit: 80 MiB of 64 would be 1250 and is reported as 1000.
  st.Load = std::min<uint64_t>(load, 1000);
  st.Streams = uint64_t(std::max<int64_t>(streams_.load(), 0));
  if (egress_.works(deps_.now())) st.Flags |= flagEgress;
  if (deps_.allowPrivate && deps_.allowPrivate->load()) st.Flags |= flagPrivate;
  return st;
}

std::optional<size_t> drainChoice(const std::vector<session::CarrierInfo>& carriers) {
  std::optional<size_t> firstFree;
  // Counts down by testing before the decrement, so an empty list ends at once and the unsigned
  // index does not wrap inside the loop.
  for (size_t i = carriers.size(); i-- > 0;) {
    const auto& c = carriers[i];
    if (c.Draining) continue;
    // The return paths carry the acknowledgements: drained, they would be
    // missed most.
    if (!c.Return && !c.PeerReturn) return i;
    // Overwritten on the way down, so the fallback is the lowest index not draining. With 0 plain,
    // 1 a return path and 2 draining, 2 is skipped, 1 noted and 0 returned; were 0 a return path
    // too, the result would still be 0, as the fallback.
    firstFree = i;
  }
  return firstFree;
}

// False for a session still open and for one that ended with an error other than a CloseError.
bool closedWith(const session::Session& s, uint64_t code) {
  const auto* ce = errs::As<session::CloseError>(s.Err());
  return ce && ce->Code.Value() == code;
}

asio::awaitable<void> closeRevoked(carrier::ConnPtr conn, logx::Logger& log) {
  // Room for the record's tag and a TLS record's trailer behind the frame.
  std::vector<uint8_t> storage(256);
  wire::Buf b(storage, 2);
  // Collects a failure to build or to send the frame. It is only logged, since attach closes the
  // connection in either case.
  Error err;
  if (auto r = wire::AppendClose(b, wire::CodeRevoked, "device revoked"); !r) {
    err = r.error();
  } else if (auto w = co_await conn->WriteRecordWithin(storage, b.Len(), revokedWriteLimit); !w) {
    err = w.error();
  }
  if (err) log.Debug("cannot tell a late carrier that its device was revoked", "err", err);
}

}  // namespace vrx::node
