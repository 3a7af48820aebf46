#include "engine/internal/carrier/udptest.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/internal/handshake/payload.h"
#include "engine/internal/outbound/datagram.h"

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
    if (deadline == rt::TimePoint{}) {
      co_await changed_.Ready();
    } else {
      co_await (changed_.Ready() || clock_.Sleep(deadline - now));
    }
  }
}

asio::awaitable<Result<void>> FakeSocket::Write(std::span<const uint8_t> buf) {
  Result<void> r;
  {
    std::lock_guard lock(mu_);
    if (closed_) r = outbound::ErrClosed;
  }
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
    std::lock_guard lock(mu_);
    sealer_.emplace(std::move(*record::NewPacketSealer(rk->Cipher, rk->Send)));
    opener_.emplace(std::move(*record::NewPacketOpener(rk->Cipher, rk->Recv)));
    next_ = 0;
  }
  Bytes out;
  if (!keys->SealResponse(out, nodeTime, msg2, std::max(initNatural(msg2.size()), std::min(init.size, InitMax)),
                          init.echo))
    return {};
  return out;
}

Bytes TestNode::Forged(const Init& init) const {
  Bytes msg2(120, 0x5a);
  Bytes out;
  (void)keys->SealResponse(out, 0, msg2, initNatural(msg2.size()), init.echo);
  return out;
}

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

Bytes TestNode::Seal(uint64_t num, std::span<const uint8_t> payload) {
  Bytes pkt(HeaderS2C + payload.size() + record::TagLen);
  std::lock_guard lock(mu_);
  PutHeaderS2C(pkt, static_cast<uint32_t>(num));
  auto sealed = sealer_->Seal(pkt, HeaderS2C, num, payload);
  if (!sealed) return {};
  (void)keys->MaskS2C(pkt, sealMask_);
  return pkt;
}

Bytes TestNode::SealNext(std::span<const uint8_t> payload) {
  uint64_t num;
  {
    std::lock_guard lock(mu_);
    num = next_++;
  }
  return Seal(num, payload);
}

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
    auto s = std::make_unique<asio::ip::udp::socket>(
        ex_, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    s->set_option(asio::socket_base::receive_buffer_size(4 << 20));
    s->set_option(asio::socket_base::send_buffer_size(4 << 20));
    ports_.push_back(s->local_endpoint().port());
    socks_.push_back(std::move(s));
  }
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
      std::lock_guard lock(mu_);
      if (stopped_) co_return;
      continue;
    }
    std::span<const uint8_t> d(buf.data(), n);
    if (auto pkt = crypto_.Open(d)) {
      {
        std::lock_guard lock(mu_);
        opened_++;
        // Follow the client to the port and address of its newest packet;
        // stragglers on an old port do not pull the node back.
        if (!client_ || pkt->num >= highest_) {
          highest_ = pkt->num;
          client_ = from;
          replySock_ = i;
        }
      }
      if (OnRecord) OnRecord(*this, pkt->num, pkt->payload, ports_[i]);
      continue;
    }
    if (auto init = crypto_.ReadInit(d)) {
      Bytes answer = crypto_.Respond(*init);
      {
        std::lock_guard lock(mu_);
        client_ = from;
        replySock_ = i;
        highest_ = 0;
      }
      s.send_to(asio::buffer(answer), from, 0, ec);
    }
  }
}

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

}  // namespace vrx::carrier::udptest
