/*
 * Runs the responder end to end against an in-memory registry and a client built from the
 * fixture's fixed keys. A Node makes a message 1 with hello, Registry::run drives the responder's
 * Exchange until it needs nothing more, and the Answer is checked and often given back to the
 * initiator to see what a client reads. Raw payloads sealed by hand reach the decoding paths that
 * Initiate would not. The last test works on ReplayFilter alone, without a handshake.
 */
#include "engine/internal/handshake/responder.h"

#include <map>

#include <gtest/gtest.h>

#include "engine/internal/handshake/payload.h"
#include "engine/internal/handshake/testutil.h"

namespace vrx::handshake {
namespace {

using testutil::Fixture;
using testutil::keyOf;
using Bytes = std::vector<uint8_t>;

// The device registry, answering at once.
struct Registry {
  std::map<PublicKey, DeviceRecord> devices;
  // An error set here is given in place of the step's normal answer; left unset, it tests as false
  // and the step succeeds.
  Error deviceErr, enrollErr, attachErr;
  bool enrollNoFilter = false;
  int enrolls = 0, attaches = 0;
  // Session bytes 9, 9, 9 and then zeros, both flags set and carrier 3: the first test looks for
  // these values again in the client's Welcome.
  Attachment attachment{SessionID{9, 9, 9}, true, true, 3};

  // Plays the caller's part of an Exchange: look at what it needs, answer with the one matching
  // call, look again. The exchange does no lookups itself, so the loop ends only because each
  // answer moves it on. Every path ends in Finish, also after an error was handed in.
  Answer run(const Responder& r, std::span<const uint8_t> msg1, uint32_t id = 0) {
    Exchange x = r.Begin(msg1, id);
    while (x.Next() != Exchange::needNothing) {
      switch (x.Next()) {
        case Exchange::needDevice:
          if (deviceErr) {
            x.DeviceFound(deviceErr);
          } else if (auto it = devices.find(x.DeviceKey()); it != devices.end()) {
            x.DeviceFound(it->second);
          } else {
            // A default record stands for a device the registry does not know; the exchange then
            // asks for enrolment instead of failing.
            x.DeviceFound(DeviceRecord{});
          }
          break;
        case Exchange::needEnroll:
          enrolls++;
          if (enrollErr) {
            x.Enrolled(enrollErr);
          } else if (enrollNoFilter) {
            x.Enrolled(ReplayFilterPtr{});
          } else {
            auto f = NewReplayFilter();
            // The stored record shares the filter handed to the exchange, so a later message from
            // the same device meets the entries of the first one.
            devices[x.DeviceKey()] = DeviceRecord{DeviceEnrolled, f};
            x.Enrolled(f);
          }
          break;
        case Exchange::needAttach:
          attaches++;
          if (attachErr) {
            x.Attached(attachErr);
          } else {
            x.Attached(attachment);
          }
          break;
        case Exchange::needNothing: break;
      }
    }
    return x.Finish();
  }
};

// One node with its registry and one client. The responder's callback captures this, so a Node
// must stay where it was built and not be copied or moved.
struct Node : Fixture {
  Registry reg;
  Responder r;
  // Order matters: the first secret is the current one, and a client that used a later one counts
  // as holding a previous secret.
  std::vector<secret::Key> secrets{secret, keyOf(0x34)};
  uint64_t stamp = 1700000000000000000;

  Node() {
    r.Key = node;
    // The list is read at the time of the call, so a test may replace secrets after construction
    // and the responder sees the change.
    r.Secrets = [this] { return secrets; };
    r.Params.Instance = {1, 2, 3, 4, 5, 6, 7, 8};
    r.Params.Transports = "tls:443";
  }

  // Overwrites any earlier record, and with it the device's replay history.
  void enroll(DeviceStatus s) { reg.devices[device.Public] = DeviceRecord{s, NewReplayFilter()}; }

  // A fresh message 1 (new timestamp, new ephemeral key) and its initiator.
  std::pair<Initiator, Bytes> hello(std::function<void(Config&)> change = {}) {
    Config c = config();
    c.Timestamp = ++stamp;
    // Runs after the defaults and the new timestamp are in place, so a case can override any of
    // them.
    if (change) change(c);
    auto init = Initiate(c);
    EXPECT_TRUE(init) << init.error().Message();
    return std::move(*init);
  }
};

// Message 1 carrying payload as it stands, so that fields the client's
// encoder would never write can be tried.
Bytes sealPayload(const Fixture& f, std::span<const uint8_t> payload) {
  // Prologue, secret and both static keys match what the Node expects. With any of them different
  // the message would not open, and a test would see silence for the wrong reason.
  noise::Config nc;
  nc.Initiator = true;
  nc.Prologue = bytesOf(prologue);
  nc.PSK = f.secret.Reveal();
  nc.Static = f.device.dh();
  nc.RemoteStatic = f.node.Public;
  auto st = noise::HandshakeState::New(nc);
  Bytes msg;
  EXPECT_TRUE(st->WriteMessage(payload, msg));
  return msg;
}

// Skips Initiate, so the test decides the version and the name's length.
Bytes rawHello(const Fixture& f, const Hello& h) {
  Bytes payload;
  EXPECT_TRUE(h.appendTo(payload, {}));
  return sealPayload(f, payload);
}

TEST(Responder, WelcomesANewDeviceWithKeysBothSidesShare) {
  Node n;
  auto [init, msg1] = n.hello();
  Answer a = n.reg.run(n.r, msg1, 7);
  ASSERT_FALSE(a.Err) << a.Err.Message();
  ASSERT_TRUE(a.Accepted);
  // The registry began empty, so the unknown device had to be enrolled exactly once.
  EXPECT_EQ(n.reg.enrolls, 1);
  EXPECT_EQ(a.Accepted->Device, n.device.Public);
  EXPECT_FALSE(a.Accepted->PreviousSecret);
  EXPECT_EQ(a.Accepted->Hello.DeviceName, "laptop");

  // The client reads it as a UDP Welcome only because carrier id 7 is there.
  init.Complete(msg1);  // a wrong message leaves the initiator as it was
  auto done = init.Complete(a.Message2);
  ASSERT_TRUE(done) << done.error().Message();
  const Welcome& w = done->first;
  EXPECT_EQ(w.Session, n.reg.attachment.Session);
  EXPECT_TRUE(w.Created && w.Replaced);
  EXPECT_EQ(w.Carrier, 3u);
  EXPECT_EQ(w.CarrierID, 0u);  // a stream carrier's reader ignores it
  EXPECT_EQ(w.Transports, "tls:443");
  EXPECT_TRUE(w.AccessSecret.IsZero());
  EXPECT_NE(w.Time, 0u);
  EXPECT_EQ(w.Cipher, record::ChaCha20Poly1305);
  // The directions cross: what the client sends with is what the node receives with.
  EXPECT_TRUE(done->second.Send.Equal(a.Accepted->Keys.Recv));
  EXPECT_TRUE(done->second.Recv.Equal(a.Accepted->Keys.Send));

  // The payload as written: carrier id 00 00 00 07, flags byte 03.
  Bytes payload;
  ASSERT_TRUE(a.Accepted->Welcome.appendTo(payload, std::nullopt));
  // Type, length 4, then the id in big-endian order, as the bytes stand in the payload.
  const Bytes id{welcomeCarrierID, 4, 0, 0, 0, 7};
  EXPECT_NE(std::search(payload.begin(), payload.end(), id.begin(), id.end()), payload.end());
  // The version and cipher records take 3 bytes each, the session record's type and length 2, and
  // the session id 16, so the flags byte is at index 24. Created is 1 and Replaced 2, together 3.
  EXPECT_EQ(payload[3 + 3 + 2 + 16], 0x03);
}

TEST(Responder, LongTransportsAreLeftOutAndAESIsChosenOnlyWhenFirst) {
  Node n;
  n.r.Params.Transports = std::string(257, 'x');
  n.r.HasAES = true;
  auto [init, msg1] = n.hello();  // offers ChaCha20-Poly1305, then AES
  Answer a = n.reg.run(n.r, msg1);
  ASSERT_TRUE(a.Accepted);
  // Checked on the Welcome itself: the list is gone before appendTo could skip it for its length.
  EXPECT_TRUE(a.Accepted->Welcome.Transports.empty());
  EXPECT_EQ(a.Accepted->Welcome.Cipher, record::ChaCha20Poly1305);

  // Only the client's offer changes here; with AES first in it, the same responder picks AES.
  auto [init2, msg2] = n.hello([](Config& c) { c.Ciphers = {record::AES256GCM}; });
  a = n.reg.run(n.r, msg2);
  ASSERT_TRUE(a.Accepted);
  EXPECT_EQ(a.Accepted->Welcome.Cipher, record::AES256GCM);
}

// Gives the refusal code, or none when the error is not a refusal. A refusal must also come with a
// message 2 to send and carry no text.
std::optional<RefusalCode> refusalOf(const Answer& a) {
  auto* r = errs::As<RefusedError>(a.Err);
  if (!r) return std::nullopt;
  EXPECT_FALSE(a.Message2.empty());
  EXPECT_TRUE(r->Msg.empty());
  return r->Code;
}

TEST(Responder, RefusalsAndSilences) {
  struct Case {
    std::string name;
    std::function<void(Node&)> setup;
    std::optional<RefusalCode> want;  // none: silence
    std::function<void(Config&)> change = {};
  };
  // Known registry errors map to their own codes and unknown ones to overloaded. Rows with an
  // older secret expect silence even where the same trouble under the current secret is refused
  // openly.
  const Case cases[] = {
      {"registry fails", [](Node& n) { n.reg.deviceErr = errs::New("busy"); }, RefuseOverloaded},
      {"revoked device", [](Node& n) { n.enroll(DeviceRevoked); }, RefuseRevoked},
      {"enrolment revoked", [](Node& n) { n.reg.enrollErr = ErrRevoked; }, RefuseRevoked},
      {"enrolment locked", [](Node& n) { n.reg.enrollErr = ErrLocked; }, RefuseLocked},
      {"device limit", [](Node& n) { n.reg.enrollErr = ErrDeviceLimit; }, RefuseDeviceLimit},
      {"enrolment fails", [](Node& n) { n.reg.enrollErr = errs::New("disk"); }, RefuseOverloaded},
      {"enrolment gives no filter", [](Node& n) { n.reg.enrollNoFilter = true; }, std::nullopt},
      {"attach replay", [](Node& n) { n.reg.attachErr = ErrReplay; }, std::nullopt},
      {"attach revoked", [](Node& n) { n.reg.attachErr = ErrRevoked; }, RefuseRevoked},
      {"attach unknown session", [](Node& n) { n.reg.attachErr = ErrSessionUnknown; }, RefuseSessionUnknown},
      {"attach fails", [](Node& n) { n.reg.attachErr = errs::New("x"); }, RefuseOverloaded},
      {"AES only without AES", [](Node&) {}, RefuseVersion, [](Config& c) { c.Ciphers = {record::AES256GCM}; }},
      {"no ciphers", [](Node&) {}, RefuseVersion, [](Config& c) { c.Ciphers = {}; }},
      {"older secret, unknown device", [](Node& n) { n.secrets = {keyOf(0x99), n.secret}; }, std::nullopt},
      {"older secret, revoked device",
       [](Node& n) {
         n.enroll(DeviceRevoked);
         // The client's secret now stands second, which makes it the older one; compare the row
         // "revoked device", where it is first.
         n.secrets = {keyOf(0x99), n.secret};
       },
       std::nullopt},
      {"older secret, attach revoked",
       [](Node& n) {
         n.enroll(DeviceEnrolled);
         n.secrets = {keyOf(0x99), n.secret};
         n.reg.attachErr = ErrRevoked;
       },
       std::nullopt},
      {"no secret opens it", [](Node& n) { n.secrets = {keyOf(0x99)}; }, std::nullopt},
      {"no secrets function", [](Node& n) { n.r.Secrets = nullptr; }, std::nullopt},
      {"known device without filter", [](Node& n) { n.reg.devices[n.device.Public] = {DeviceEnrolled, nullptr}; },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new Node for each case, so no record, filter or error carries over to the next.
    Node n;
    c.setup(n);
    auto [init, msg1] = n.hello(c.change);
    Answer a = n.reg.run(n.r, msg1);
    EXPECT_FALSE(a.Accepted);
    if (!c.want) {
      EXPECT_TRUE(a.Message2.empty());
      // Silence is an error for the caller's log with nothing to put on the wire.
      EXPECT_TRUE(errs::Is(a.Err, ErrSilence)) << a.Err.Message();
      continue;
    }
    EXPECT_EQ(refusalOf(a), c.want);
    // The client reads the same refusal.
    auto done = init.Complete(a.Message2);
    ASSERT_FALSE(done);
    auto* got = errs::As<RefusedError>(done.error());
    ASSERT_NE(got, nullptr) << done.error().Message();
    EXPECT_EQ(got->Code, *c.want);
  }
}

TEST(Responder, MalformedHellosAndOversizedMessages) {
  Node n;
  Hello h;
  h.Version = 1;
  h.Timestamp = 5;
  h.Ciphers = {record::ChaCha20Poly1305};
  h.Intent = IntentNew;
  h.DeviceName = std::string(65, 'a');
  Answer a = n.reg.run(n.r, rawHello(n, h));
  EXPECT_EQ(refusalOf(a), RefuseVersion);
  // The refusal came before the registry was asked to enrol anything.
  EXPECT_EQ(n.reg.enrolls, 0);

  // A name of normal length leaves the version as the only thing wrong with this Hello.
  h.DeviceName = "ok";
  h.Version = 2;
  EXPECT_EQ(refusalOf(n.reg.run(n.r, rawHello(n, h))), RefuseVersion);

  // Without a timestamp the Hello cannot be read at all.
  Bytes payload;
  appendTLV(payload, helloVersion, Bytes{1});
  const Bytes msg = sealPayload(n, payload);
  // The sealed but unreadable Hello, 1025 zero bytes, an empty message and 96 bytes that do not
  // open must all end alike, with nothing sent back.
  for (const Bytes& m : {msg, Bytes(1025, 0), Bytes(), Bytes(96, 7)}) {
    a = n.reg.run(n.r, m);
    EXPECT_TRUE(errs::Is(a.Err, ErrSilence));
    EXPECT_TRUE(a.Message2.empty());
  }
}

TEST(Responder, ReplayedMessage1IsSilenced) {
  Node n;
  n.enroll(DeviceEnrolled);
  auto [init, msg1] = n.hello();
  EXPECT_TRUE(n.reg.run(n.r, msg1).Accepted);
  Answer again = n.reg.run(n.r, msg1);
  EXPECT_TRUE(errs::Is(again.Err, ErrSilence));
  // The second run stopped at the device's filter, before the attach step.
  EXPECT_EQ(n.reg.attaches, 1);
}

TEST(Responder, OlderSecretOfAnEnrolledDeviceLearnsTheCurrentOne) {
  Node n;
  n.enroll(DeviceEnrolled);
  n.secrets = {keyOf(0x99), n.secret};
  auto [init, msg1] = n.hello();
  Answer a = n.reg.run(n.r, msg1);
  ASSERT_TRUE(a.Accepted) << a.Err.Message();
  EXPECT_TRUE(a.Accepted->PreviousSecret);
  // The Welcome carries the first secret of the list, so the client can use it from then on.
  EXPECT_TRUE(a.Accepted->Welcome.AccessSecret.Equal(keyOf(0x99)));
  auto done = init.Complete(a.Message2);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->first.AccessSecret.Equal(keyOf(0x99)));
}

// Spreads i over two bytes, so that 257 and 1 give different keys; one byte would make them the
// same.
PublicKey eph(int i) {
  PublicKey k{};
  k[0] = static_cast<uint8_t>(i);
  k[1] = static_cast<uint8_t>(i >> 8);
  return k;
}

TEST(ReplayFilter, WindowFloorAndRestore) {
  constexpr uint64_t s = 1'000'000'000;
  auto f = NewReplayFilter();
  EXPECT_FALSE(f->Admit(0, eph(1)));
  EXPECT_TRUE(f->Admit(100 * s, eph(1)));
  // 30 seconds behind the newest time is still let in, while 70 seconds behind, in the next line,
  // is not.
  EXPECT_TRUE(f->Admit(70 * s, eph(2)));
  EXPECT_FALSE(f->Admit(30 * s, eph(3)));
  EXPECT_FALSE(f->Admit(101 * s, eph(1)));  // same ephemeral key, newer time
  // The refused entry at 101 seconds left no trace in the newest time.
  EXPECT_EQ(f->Newest(), 100 * s);

  auto g = NewReplayFilter();
  // The 257th entry pushes out the first, at 1000 s + 1. A new key at that time is then refused,
  // while one at + 2 still passes.
  for (int i = 1; i <= 257; i++) ASSERT_TRUE(g->Admit(1000 * s + i, eph(i)));
  EXPECT_FALSE(g->Admit(1000 * s + 1, eph(1000)));  // the evicted entry's time became the floor
  EXPECT_TRUE(g->Admit(1000 * s + 2, eph(1001)));

  // A restored filter knows no keys, only a time: that time itself is refused and the next value
  // up is let in.
  auto r = RestoreReplayFilter(5 * s);
  EXPECT_FALSE(r->Admit(5 * s, eph(1)));
  EXPECT_TRUE(r->Admit(5 * s + 1, eph(1)));
}

}  // namespace
}  // namespace vrx::handshake
