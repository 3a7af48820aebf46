#include "engine/internal/carrier/udptest.h"

#include <cstring>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/internal/handshake/payload.h"
#include "engine/internal/outbound/datagram.h"
#include "engine/internal/rt/testing.h"

namespace vrx::carrier::udptest {

using namespace boost::asio::experimental::awaitable_operators;

FakeSocket::FakeSocket(rt::Clock& clock, UDPAddr local, UDPAddr remote)
    : clock_(clock), local_(local), remote_(remote) {}

Result<void> FakeSocket::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  changed_.Notify();
  return {};
}

// The notify makes a Read that is already waiting start over and pick up the new deadline, whether
// it is earlier, later or cleared.
Result<void> FakeSocket::SetReadDeadline(rt::TimePoint t) {
  {
    std::lock_guard lock(mu_);
    deadline_ = t;
  }
  changed_.Notify();
  return {};
}

asio::awaitable<Result<size_t>> FakeSocket::Read(std::span<uint8_t> buf) {
  for (;;) {
    // Taken before the checks, so a change after them still wakes the wait.
    changed_.TryTake();
    rt::TimePoint deadline;
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return outbound::ErrClosed;
      // Queued datagrams are handed out before the deadline is looked at, so one already delivered
      // can still be read after the deadline has passed. Closing comes first of all: after it,
      // waiting datagrams are no longer returned.
      if (!inbox_.empty()) {
        Bytes d = std::move(inbox_.front());
        inbox_.pop_front();
        // As the real socket does: a datagram that does not fit is lost.
        if (d.size() > buf.size()) continue;
        std::copy(d.begin(), d.end(), buf.begin());
        co_return d.size();
      }
      deadline = deadline_;
    }
    rt::TimePoint now = clock_.Now();
    if (deadline != rt::TimePoint{} && now >= deadline) co_return outbound::ErrDeadline;
    // A zero time point means no deadline, so only a change can end the wait. Otherwise the change
    // races a sleep on the test clock. Either outcome just runs the loop again, and the checks
    // above decide the result.
    if (deadline == rt::TimePoint{}) {
      co_await changed_.Ready();
    } else {
      co_await (changed_.Ready() || clock_.SleepUntil(deadline));
    }
  }
}

asio::awaitable<Result<void>> FakeSocket::Write(std::span<const uint8_t> buf) {
  Result<void> r;
  {
    std::lock_guard lock(mu_);
    if (closed_) r = outbound::ErrClosed;
  }
  // The hook runs with mu_ released, so it may call Deliver or Sent on this same socket without
  // deadlock. It is skipped once the socket is closed.
  if (r && OnWrite) {
    if (Error err = OnWrite(buf)) r = err;
  }
  if (r) {
    std::lock_guard lock(mu_);
    sent_.push_back(Written{clock_.Now(), Bytes(buf.begin(), buf.end())});
    sentCv_.notify_all();
  }
  co_return r;
}

void FakeSocket::Deliver(Bytes datagram) {
  {
    std::lock_guard lock(mu_);
    inbox_.push_back(std::move(datagram));
  }
  changed_.Notify();
}

std::vector<FakeSocket::Written> FakeSocket::Sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

size_t FakeSocket::SentCount() const {
  std::lock_guard lock(mu_);
  return sent_.size();
}

// The limit runs in real time, not on clock_, so a test whose clock stands still does not hang
// here. The result is the predicate's last value, so a count reached just at the limit still gives
// true.
bool FakeSocket::AwaitSent(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return sentCv_.wait_for(lock, limit, [&] { return sent_.size() >= n; });
}

bool FakeSocket::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

namespace {

secret::Key keyOf(uint8_t fill) {
  std::array<uint8_t, 32> b;
  b.fill(fill);
  return secret::KeyFromArray(b);
}

}  // namespace

// Keys are built from fixed fill bytes, so each TestNode has the same identity. The envelope keys
// derive from the public key alone, and Target shares them with the client.
TestNode::TestNode() : key(*handshake::KeyPairFrom(keyOf(0x22))), secret(keyOf(0x33)) {
  auto k = DeriveUDPKeys(std::span<const uint8_t, udpKeySize>(key.Public));
  keys = std::make_shared<const UDPKeys>(std::move(*k));
  welcome.Version = handshake::Version;
  welcome.Session.fill(0xab);
  welcome.Created = true;
  welcome.StreamWindow = handshake::DefaultStreamWindow;
  welcome.SessionWindow = handshake::DefaultSessionWindow;
  welcome.Grace = handshake::DefaultGrace;
  welcome.MaxStreams = handshake::DefaultMaxStreams;
  welcome.MaxDatagram = handshake::DefaultMaxDatagram;
  welcome.Instance = {1, 2, 3, 4, 5, 6, 7, 8};
  welcome.Carrier = 3;
  welcome.CarrierID = 0x0a0b0c0d;
}

// NodeKey and Secret are copied from this node, which is what lets Respond open the client's first
// message. The cipher order depends on whether the machine has AES hardware.
handshake::Config TestNode::ClientConfig() const {
  handshake::Config c;
  c.Device = *handshake::KeyPairFrom(keyOf(0x11));
  c.NodeKey = key.Public;
  c.Secret = secret;
  c.Timestamp = 1700000000000000000;
  c.Ciphers = record::Preferred(record::HasAESHardware());
  c.DeviceName = "laptop";
  return c;
}

UDPTarget TestNode::Target(UDPAddr addr) const {
  UDPTarget t;
  t.Addr = addr;
  t.Keys = keys;
  t.Config = ClientConfig();
  return t;
}

// The envelope is opened in place on a copy, which leaves the caller's datagram unchanged. The
// first EchoLen bytes of its nonce are kept as the echo that the answers send back, and the
// datagram's full size is kept for Respond to size its answer.
std::optional<TestNode::Init> TestNode::ReadInit(std::span<const uint8_t> datagram) const {
  Bytes copy(datagram.begin(), datagram.end());
  auto env = keys->OpenEnvelope(copy, copy);
  if (!env || env->Type != HandshakeInit) return std::nullopt;
  Init in;
  std::copy_n(env->Nonce.begin(), EchoLen, in.echo.begin());
  in.size = datagram.size();
  in.msg1.assign(env->Message.begin(), env->Message.end());
  in.cookie = env->Cookie;
  return in;
}

// Opens message 1, picks a cipher from the client's offer, writes message 2 and only then splits
// the state into the two directions' keys. An empty result means that a step failed. Failures
// before the keys are derived leave any earlier sealer and opener in place.
Bytes TestNode::Respond(const Init& init, uint64_t nodeTime) {
  const secret::Key secrets[] = {secret};
  auto opened = handshake::open(init.msg1, secrets, key, {});
  if (!opened) return {};
  auto hello = handshake::decodeHello(opened->Payload);
  if (!hello) return {};
  handshake::Welcome w = welcome;
  w.Cipher = record::Choose(hello->Hello.Ciphers, record::HasAESHardware());
  Bytes payload;
  if (!w.appendTo(payload, std::nullopt)) return {};
  Bytes msg2;
  if (!opened->State.WriteMessage(payload, msg2)) return {};
  auto [c2s, s2c] = opened->State.Split();
  auto rk = handshake::deriveKeys(w.Cipher, opened->State.HandshakeHash(), c2s, s2c, false);
  if (!rk) return {};
  {
    // The sealer, opener and number are replaced together under the lock. Numbers restart at 0
    // because the keys are new; restarting them under the old keys would reuse numbers.
    std::lock_guard lock(mu_);
    sealer_.emplace(std::move(*record::NewPacketSealer(rk->Cipher, rk->Send)));
    opener_.emplace(std::move(*record::NewPacketOpener(rk->Cipher, rk->Recv)));
    next_ = 0;
  }
  Bytes out;
  // The size asked for follows the Init, capped at InitMax, but is never below what message 2
  // needs. If it needs 300 bytes and the Init had 1200, 1200 is asked for, provided InitMax is at
  // least that.
  if (!keys->SealResponse(out, nodeTime, msg2, std::max(initNatural(msg2.size()), std::min(init.size, InitMax)),
                          init.echo))
    return {};
  return out;
}

// The envelope and echo are genuine and only message 2 is filler, so the client gets past the
// envelope and fails in the handshake itself.
Bytes TestNode::Forged(const Init& init) const {
  Bytes msg2(120, 0x5a);
  Bytes out;
  (void)keys->SealResponse(out, 0, msg2, initNatural(msg2.size()), init.echo);
  return out;
}

// The refusal travels as the payload of a real message 2, so the client can authenticate it. No
// record keys are derived, and the sealer and opener stay as they were.
Bytes TestNode::Refuse(const Init& init, handshake::RefusalCode code) {
  const secret::Key secrets[] = {secret};
  auto opened = handshake::open(init.msg1, secrets, key, {});
  if (!opened) return {};
  Bytes payload;
  if (!handshake::appendRefusal(payload, handshake::Version, code, "", std::nullopt)) return {};
  Bytes msg2;
  if (!opened->State.WriteMessage(payload, msg2)) return {};
  Bytes out;
  (void)keys->SealResponse(out, 0, msg2, initNatural(msg2.size()), init.echo);
  return out;
}

Bytes TestNode::Cookie(const Init& init, const CookieBytes& cookie) const {
  Bytes out;
  (void)keys->SealCookie(out, 65, {}, init.echo, cookie);
  return out;
}

// Needs an earlier successful Respond, which sets sealer_. The header carries only the low 32 bits
// of num while the sealer gets all 64: 0x100000002 is written as 2. The header is in place before
// sealing and masked after it, the reverse of the order in Open.
Bytes TestNode::Seal(uint64_t num, std::span<const uint8_t> payload) {
  Bytes pkt(HeaderS2C + payload.size() + record::TagLen);
  std::lock_guard lock(mu_);
  PutHeaderS2C(pkt, static_cast<uint32_t>(num));
  auto sealed = sealer_->Seal(pkt, HeaderS2C, num, payload);
  if (!sealed) return {};
  (void)keys->MaskS2C(pkt, sealMask_);
  return pkt;
}

// The lock is dropped before Seal, which takes the same non-recursive mutex. Each caller still
// gets its own number, though concurrent callers may finish out of order.
Bytes TestNode::SealNext(std::span<const uint8_t> payload) {
  uint64_t num;
  {
    std::lock_guard lock(mu_);
    num = next_++;
  }
  return Seal(num, payload);
}

// Gives nothing before a handshake has set opener_, or for a datagram that is not a data packet of
// this carrier. LoopNode::serve relies on that to try the datagram as an Init next. Unmasking
// changes the header in place, hence the copy.
std::optional<TestNode::Packet> TestNode::Open(std::span<const uint8_t> datagram) {
  if (datagram.size() < MinPacketC2S || datagram.size() > UDPMaxDatagram) return std::nullopt;
  Bytes pkt(datagram.begin(), datagram.end());
  std::lock_guard lock(mu_);
  if (!opener_) return std::nullopt;
  auto h = keys->UnmaskC2S(pkt, openMask_);
  if (!h || h->Flags != 0 || h->CarrierID != welcome.CarrierID) return std::nullopt;
  Bytes plain(pkt.size());
  auto pt = opener_->Open(plain, pkt, HeaderC2S, h->Number);
  if (!pt) return std::nullopt;
  return Packet{h->Number, Bytes(pt->begin(), pt->end())};
}

LoopNode::LoopNode(asio::any_io_executor ex, TestNode& crypto, size_t ports) : ex_(ex), crypto_(crypto) {
  for (size_t i = 0; i < ports; i++) {
    // Port 0 lets the system choose a free port, which is read back below for Addr and Port.
    auto s = std::make_unique<asio::ip::udp::socket>(
        ex_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    s->set_option(asio::socket_base::receive_buffer_size(4 << 20));
    s->set_option(asio::socket_base::send_buffer_size(4 << 20));
    ports_.push_back(s->local_endpoint().port());
    socks_.push_back(std::move(s));
  }
  // Tasks start only after all the sockets are in place, since a running task may reach socks_ and
  // ports_ through Send while the vectors would still be growing.
  for (size_t i = 0; i < ports; i++) {
    safe::Group::TaskFn task = [this, i] { return serve(i); };
    group_.Go("test node port", ex_, std::move(task));
  }
}

LoopNode::~LoopNode() { Stop(); }

UDPAddr LoopNode::Addr(size_t i) const { return UDPAddr(asio::ip::make_address("127.0.0.1"), ports_[i]); }

asio::awaitable<void> LoopNode::serve(size_t i) {
  asio::ip::udp::socket& s = *socks_[i];
  Bytes buf(2048);
  for (;;) {
    asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    size_t n = co_await s.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      // Closing a socket ends the pending receive with an error. Stop sets stopped_ before it
      // closes anything, so the task leaves here; an error at any other time is skipped and
      // receiving goes on.
      std::lock_guard lock(mu_);
      if (stopped_) co_return;
      continue;
    }
    std::span<const uint8_t> d(buf.data(), n);
    if (auto pkt = crypto_.Open(d)) {
      {
        std::lock_guard lock(mu_);
        opened_++;
        // Follow the client to a source it has not used before, as the
        // node follows a hop; stragglers from an old one do not pull the
        // node back.
        if (seen_.insert({i, from}).second) {
          client_ = from;
          replySock_ = i;
        }
      }
      // Called with mu_ released, because the handler usually answers through Send, which locks
      // it.
      if (OnRecord) OnRecord(*this, pkt->num, pkt->payload, ports_[i]);
      continue;
    }
    if (auto init = crypto_.ReadInit(d)) {
      Bytes answer = crypto_.Respond(*init);
      {
        // An Init always moves the reply path to its source, even one seen before, and marks that
        // source as seen so that its first data packet does not count as a hop.
        std::lock_guard lock(mu_);
        client_ = from;
        replySock_ = i;
        seen_.insert({i, from});
      }
      s.send_to(asio::buffer(answer), from, 0, ec);
    }
  }
}

// Does nothing until a client address is known. The address and socket are copied in one locked
// step, so a hop cannot pair the new address with the old port.
void LoopNode::Send(std::span<const uint8_t> payload) {
  std::optional<UDPAddr> to;
  size_t i;
  {
    std::lock_guard lock(mu_);
    to = client_;
    i = replySock_;
  }
  if (!to) return;
  Bytes pkt = crypto_.SealNext(payload);
  boost::system::error_code ec;
  socks_[i]->send_to(asio::buffer(pkt), *to, 0, ec);
}

void LoopNode::Post(Bytes payload) {
  asio::post(ex_, [this, p = std::move(payload)] { Send(p); });
}

uint16_t LoopNode::ReplyPort() const {
  std::lock_guard lock(mu_);
  return client_ ? ports_[replySock_] : 0;
}

uint64_t LoopNode::Opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

// Must be called off the node's loop: the sockets are closed by a posted handler, and WaitBlocking
// would keep that handler from running. The destructor calls it again, which returns at once.
void LoopNode::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  asio::post(ex_, [this] {
    for (auto& s : socks_) {
      boost::system::error_code ec;
      s->close(ec);
    }
  });
  group_.WaitBlocking();
}


namespace {

// The fill wraps at 256. For index 2 and i 9 it is 262 + 9 = 271, so 15; fillShift(2) is 6, and
// ramp()[6 + 9] is 15 as well.
uint8_t fillOf(uint64_t index, size_t i) { return static_cast<uint8_t>(index * 131 + i); }
size_t fillShift(uint64_t index) { return static_cast<uint8_t>(index * 131); }

// fillOf(index, i) is ramp()[fillShift(index) + i] for i < pumpRecord: a
// record's fill is one copy and its check one comparison, so the sink costs
// the node's loop little beside the carrier's own work.
const Bytes& ramp() {
  static const Bytes r = [] {
    Bytes b(256 + pumpRecord);
    for (size_t i = 0; i < b.size(); i++) b[i] = static_cast<uint8_t>(i);
    return b;
  }();
  return r;
}

// Big-endian: 0x0102 puts 1 in p[6] and 2 in p[7]. getU64 reads the same order.
void putU64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}

uint64_t getU64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = v << 8 | p[i];
  return v;
}

// kind, number
constexpr size_t pumpHead = 9;

}  // namespace

// Takes over the node's OnRecord and captures this sink, so the sink must outlive the node's
// traffic.
void PumpSink::Attach(LoopNode& node) {
  node.OnRecord = [this](LoopNode& n, uint64_t, std::span<const uint8_t> payload, uint16_t) {
    std::array<uint8_t, AnswerSize> answer;
    if (Answer(payload, answer)) n.Send(answer);
  };
}

bool PumpSink::Answer(std::span<const uint8_t> payload, std::span<uint8_t, AnswerSize> answer) {
  static_assert(AnswerSize == pumpHead);
  if (payload.size() < pumpHead) return false;
  uint64_t v = getU64(payload.data() + 1);
  if (payload[0] == pumpProbe) {
    probes_++;
    answer[0] = pumpProbeAck;
    putU64(answer.data() + 1, v);
    return true;
  }
  if (payload[0] != pumpData) return false;
  // The ramp is long enough for payloads up to pumpRecord; longer ones are checked byte by byte. A
  // corrupt record is counted but not acknowledged, so the pump sends it again.
  const bool intact = payload.size() <= pumpRecord
                          ? std::memcmp(payload.data() + pumpHead, ramp().data() + fillShift(v) + pumpHead,
                                        payload.size() - pumpHead) == 0
                          : [&] {
                              for (size_t i = pumpHead; i < payload.size(); i++) {
                                if (payload[i] != fillOf(v, i)) return false;
                              }
                              return true;
                            }();
  if (!intact) {
    corrupt_++;
    return false;
  }
  // At least doubles, so growth stays cheap as indexes climb: with 4 entries and v = 4 the new
  // size is 8.
  if (seen_.size() <= v) seen_.resize(std::max<size_t>(v + 1, seen_.size() * 2));
  // A duplicate changes no count but is still answered below, which repairs a lost
  // acknowledgement. With records 0, 1 and 3 held, contiguous_ is 2; when 2 arrives it moves on to
  // 4.
  if (!seen_[v]) {
    seen_[v] = true;
    distinct_++;
    bytes_ += payload.size();
    while (contiguous_ < seen_.size() && seen_[contiguous_]) contiguous_++;
  }
  answer[0] = pumpAck;
  putU64(answer.data() + 1, contiguous_);
  return true;
}

// Rounds up to whole records, so one byte more than two records' worth makes three full ones. Zero
// bytes give a total of 0, and the writer finishes on its first pass.
Pump::Pump(std::shared_ptr<UDPConn> c, asio::any_io_executor ex, Options o)
    : c_(std::move(c)), ex_(std::move(ex)), o_(o), probes_(o.probes), total_((o.bytes + pumpRecord - 1) / pumpRecord) {}

Pump::~Pump() { Stop(); }

void Pump::Start() {
  c_->Attached([this] { wake_.Notify(); });
  safe::Group::TaskFn w = [this] { return writer(); };
  safe::Group::TaskFn r = [this] { return reader(); };
  group_.Go("pump writer", ex_, std::move(w));
  group_.Go("pump reader", ex_, std::move(r));
}

// Each pass sends at most one record or probe, then starts over, so expired probes,
// acknowledgements and stalls are looked at again between writes.
asio::awaitable<void> Pump::writer() {
  Bytes rec(bufpool::PacketSize);
  const uint64_t total = total_;
  const Bytes& ramp = udptest::ramp();
  rt::TimePoint progress = rt::RealClock().Now();
  uint64_t seenAcked = 0;
  for (;;) {
    if (done_.IsClosed()) co_return;
    rt::TimePoint now = rt::RealClock().Now();
    for (auto it = probesOut_.begin(); it != probesOut_.end();) {
      if (now - it->second.second >= o_.probeLoss) {
        c_->ProbeDone(it->second.first, false, now);
        it = probesOut_.erase(it);
      } else {
        ++it;
      }
    }
    if (acked_ >= total) {
      done_.Close();
      co_return;
    }
    // Any advance of acked_ restarts the stall timer. With 10 acknowledged and the next index at
    // 40, a stall adds 30 to resent_ and rewinds to 10; resent_ is therefore counted at the
    // rewind, before the records go out.
    if (acked_ != seenAcked) {
      seenAcked = acked_;
      progress = now;
    } else if (nextIndex_ > acked_ && now - progress >= o_.resendAfter) {
      // Lost on the way: go back to the first record the node lacks.
      resent_ += nextIndex_ - acked_;
      nextIndex_ = acked_;
      progress = now;
    }
    if (probes_.load()) {
      ProbeWant w = c_->WantProbe(now, 5ms, 1ms);
      if (w.OK && w.Size >= static_cast<int>(pumpHead) && w.Size <= 16384) {
        // Probes and data draw on the same packet numbers, so no number is used twice.
        uint64_t num = next_++;
        c_->ProbeSent(w.Token, num, now);
        rec.assign(framedReserve + w.Size, 0);
        rec[framedReserve] = pumpProbe;
        putU64(rec.data() + framedReserve + 1, num);
        // Entered before the write is awaited, so the reader finds the probe even if its answer
        // comes while the writer is suspended. A probe the socket would not take stays here and is
        // reported lost after probeLoss.
        probesOut_[num] = {w.Token, now};
        auto r = co_await c_->WriteRecord(num, rec);
        if (!r && !errs::Is(r.error(), record::ErrWouldBlock) && !errs::Is(r.error(), record::ErrTooLarge)) co_return;
        continue;
      }
    }
    // The window counts from the acknowledged prefix: with 10 acknowledged and a window of 96,
    // indexes up to 105 may go out.
    if (nextIndex_ < total && nextIndex_ < acked_ + o_.window) {
      rec.resize(framedReserve + pumpRecord);
      rec[framedReserve] = pumpData;
      putU64(rec.data() + framedReserve + 1, nextIndex_);
      std::memcpy(rec.data() + framedReserve + pumpHead, ramp.data() + fillShift(nextIndex_) + pumpHead,
                  pumpRecord - pumpHead);
      auto r = co_await c_->WriteRecord(next_++, rec);
      if (!r) {
        // Not sent: the same data goes again under the next number.
        if (errs::Is(r.error(), record::ErrWouldBlock) || errs::Is(r.error(), record::ErrTooLarge)) continue;
        co_return;
      }
      // Only a successful write moves nextIndex_ on. Resends count towards records_ and the
      // Suspect interval too.
      records_++;
      nextIndex_++;
      sinceSuspect_ += pumpRecord;
      if (o_.suspectEvery && sinceSuspect_ >= o_.suspectEvery) {
        sinceSuspect_ = 0;
        c_->Suspect();
      }
      continue;
    }
    // Clears a wake-up already served by this pass. The 5 ms sleep bounds the wait, since probe
    // loss and stalls are noticed only when the loop comes round.
    wake_.TryTake();
    co_await (wake_.Ready() || rt::RealClock().Sleep(5ms));
  }
}

asio::awaitable<void> Pump::reader() {
  Bytes buf(bufpool::RecordSize);
  for (;;) {
    auto r = co_await c_->ReadRecord(buf);
    if (!r) {
      done_.Close();
      co_return;
    }
    auto p = r->Plaintext;
    if (p.size() < pumpHead) continue;
    uint64_t v = getU64(p.data() + 1);
    if (p[0] == pumpAck) {
      // Acknowledgements can arrive out of order; a 17 after a 20 must not move the window back.
      acked_ = std::max(acked_, v);
      // The writer refills once half the window is free (or all is
      // acknowledged), in one burst rather than a record per wake-up; its
      // own timer still wakes it for resends.
      if (acked_ + o_.window / 2 >= nextIndex_ || acked_ >= total_) wake_.Notify();
    } else if (p[0] == pumpProbeAck) {
      // A probe already reported lost is gone from the map, so a late answer is ignored and
      // ProbeDone is called once per probe.
      auto it = probesOut_.find(v);
      if (it != probesOut_.end()) {
        c_->ProbeDone(it->second.first, true, rt::RealClock().Now());
        probesOut_.erase(it);
      }
      wake_.Notify();
    }
  }
}

bool Pump::AwaitDone(std::chrono::seconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done_.IsClosed()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The latch and the wake-up end the writer, and closing the carrier ends the reader's wait. Only
// when both tasks are gone is the carrier's own Wait run. Call it from outside the loop, which has
// to run for the tasks to finish.
void Pump::Stop() {
  done_.Close();
  wake_.Notify();
  c_->Close();
  group_.WaitBlocking();
  rt::testing::RunOn(ex_, c_->Wait());
}

// The node comes first because each relay needs the address of its port. Each relay gets its own
// seed, so their impairments differ yet repeat from run to run.
Loopback::Loopback(size_t ports, uint64_t seed) {
  node = std::make_unique<LoopNode>(server, crypto, ports);
  for (size_t i = 0; i < ports; i++) relays.push_back(std::move(*netsim::Relay::Start(server, node->Addr(i), seed + i)));
}

// The loops stop last: node->Stop posts its closing work to the server loop and waits for it
// there.
Loopback::~Loopback() {
  relays.clear();
  node->Stop();
  loops.Stop();
}

// Blocks the calling thread while the client loop dials and finishes the handshake; null if either
// step fails. The carrier is aimed at the first relay, not at the node.
std::shared_ptr<UDPConn> Loopback::Connect(std::shared_ptr<HopGate> gate) {
  UDPTarget t = crypto.Target(relays[0]->Addr());
  t.Log = log;
  t.Dial = [this](asio::any_io_executor ex, const UDPAddr& to) -> Result<SocketPtr> {
    auto s = dialOutbound(std::move(ex), to);
    if (s) {
      // Dial runs on the client's side while a test may call Locals from its own thread, hence the
      // lock. Failed dials leave no entry.
      std::lock_guard lock(localsMu_);
      locals_.push_back((*s)->LocalAddr());
    }
    return s;
  };
  auto a = rt::testing::RunOn(client, StartUDP({}, t));
  if (!a) return nullptr;
  auto out = rt::testing::RunOn(client, (*a)->Wait({}));
  if (!out) return nullptr;
  if (gate) out->first->SetHopGate(std::move(gate));
  return out->first;
}

std::vector<UDPAddr> Loopback::Locals() const {
  std::lock_guard lock(localsMu_);
  return locals_;
}

}  // namespace vrx::carrier::udptest
