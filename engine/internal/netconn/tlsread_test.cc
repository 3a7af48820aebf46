#include "engine/internal/netconn/tlsread.h"

#include <cstddef>

#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "engine/internal/netconn/tlscommon.h"
#include "engine/internal/tls13/errors.h"
#include "engine/internal/tls13/messages.h"

namespace vrx::netconn::detail {
namespace tlsreadtest {

using tls13::ContentAlert;
using tls13::ContentApplicationData;
using tls13::ContentHandshake;
using Bytes = std::vector<uint8_t>;

// The client's side of one direction: records sealed as the client seals
// them, with the same secret the reader gets.
struct client {
  const tls13::Suite& suite = *tls13::FindSuite(0x1302);
  Bytes secret = Bytes(48, 0x42);
  tls13::RecordCipher sealer;
  tlsReader reader;
  Bytes held;  // the record opened last, which its data points into

  client() {
    EXPECT_TRUE(sealer.Init(suite, secret, true));
    EXPECT_TRUE(reader.Init(suite, secret));
  }

  Bytes seal(uint8_t type, const Bytes& plain) {
    Bytes rec(tls13::RecordHeaderLen + plain.size() + tls13::SealOverhead);
    std::copy(plain.begin(), plain.end(), rec.begin() + tls13::RecordHeaderLen);
    auto body = std::span(rec).subspan(tls13::RecordHeaderLen);
    EXPECT_TRUE(sealer.Seal(type, std::span(rec).first<tls13::RecordHeaderLen>(), body, plain.size()));
    return rec;
  }
  Result<tlsOpened> open(Bytes rec) {
    held = std::move(rec);
    return reader.Open(held);
  }
};

TEST(TLSReader, OpensWholeRecordsInPlace) {
  client c;
  Bytes data(tls13::MaxPlaintext);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7);
  Bytes in = c.seal(ContentApplicationData, data);
  const Bytes second = c.seal(ContentApplicationData, {1, 2, 3});
  in.insert(in.end(), second.begin(), second.end());
  const size_t first = in.size() - second.size();

  // Anything short of the whole record waits for more and spends nothing.
  for (size_t cut : {size_t{0}, size_t{4}, size_t{5}, first - 1}) {
    auto o = c.reader.Open(std::span(in).first(cut));
    ASSERT_TRUE(o) << cut << ": " << o.error().Message();
    EXPECT_EQ(o->Used, 0u) << cut;
  }
  auto o = c.reader.Open(in);
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->Used, first);
  EXPECT_EQ(Bytes(o->Data.begin(), o->Data.end()), data);
  EXPECT_EQ(o->Data.data(), in.data() + tls13::RecordHeaderLen);
  o = c.reader.Open(std::span(in).subspan(first));
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(Bytes(o->Data.begin(), o->Data.end()), (Bytes{1, 2, 3}));
}

TEST(TLSReader, KeyUpdateAndClose) {
  for (bool requested : {false, true}) {
    client c;
    auto o = c.open(c.seal(ContentHandshake, {tls13::MsgKeyUpdate, 0, 0, 1, requested ? uint8_t{1} : uint8_t{0}}));
    ASSERT_TRUE(o) << o.error().Message();
    EXPECT_TRUE(o->Data.empty());
    EXPECT_EQ(o->UpdateRequested, requested);
    // What follows is under the client's next key.
    ASSERT_TRUE(c.sealer.Update());
    o = c.open(c.seal(ContentApplicationData, {9}));
    ASSERT_TRUE(o) << o.error().Message();
    EXPECT_EQ(Bytes(o->Data.begin(), o->Data.end()), Bytes{9});
    o = c.open(c.seal(ContentAlert, {1, tls13::alert::CloseNotify}));
    ASSERT_TRUE(o) << o.error().Message();
    EXPECT_TRUE(o->Closed);
  }
}

TEST(TLSReader, RefusesWhatAClientMustNotSend) {
  struct Case {
    const char* name;
    std::function<Bytes(client&)> record;
    Error want;
  } cases[] = {
      {"tampered tag",
       [](client& c) {
         Bytes r = c.seal(ContentApplicationData, Bytes(100, 1));
         r.back() ^= 1;
         return r;
       },
       tls13::ErrDecrypt},
      {"unprotected alert", [](client&) { return Bytes{ContentAlert, 3, 3, 0, 2, 2, 40}; }, tls13::ErrProtocol},
      {"record version",
       [](client& c) {
         Bytes r = c.seal(ContentApplicationData, {1});
         r[2] = 1;
         return r;
       },
       tls13::ErrProtocol},
      {"oversized record",
       [](client&) {
         const size_t n = tls13::MaxCiphertext + 1;
         return Bytes{ContentApplicationData, 3, 3, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
       },
       tls13::ErrTooLarge},
      {"fatal alert", [](client& c) { return c.seal(ContentAlert, {2, tls13::alert::HandshakeFailure}); }, Error()},
      {"session ticket from a client",
       [](client& c) { return c.seal(ContentHandshake, {tls13::MsgNewSessionTicket, 0, 0, 1, 0}); },
       tls13::ErrProtocol},
      {"key update joined with more",
       [](client& c) { return c.seal(ContentHandshake, {tls13::MsgKeyUpdate, 0, 0, 1, 0, 1}); }, tls13::ErrProtocol},
      {"key update value",
       [](client& c) { return c.seal(ContentHandshake, {tls13::MsgKeyUpdate, 0, 0, 1, 2}); }, tls13::ErrProtocol},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    client c;
    auto o = c.open(tc.record(c));
    ASSERT_FALSE(o);
    if (tc.want) EXPECT_TRUE(errs::Is(o.error(), tc.want)) << o.error().Message();
    else EXPECT_EQ(o.error().Message(), "tls: client sent alert: handshake failure (40)");
  }
}

TEST(TLSReader, EndsARunOfRecordsWithoutData) {
  client c;
  // Empty records and key updates alike; data in between starts over.
  for (int round = 0; round < 2; round++) {
    for (int i = 0; i < tlsReader::maxIdleRecords; i++) {
      ASSERT_TRUE(c.open(c.seal(ContentApplicationData, {}))) << i;
    }
    if (round == 0) {
      ASSERT_TRUE(c.open(c.seal(ContentApplicationData, {1})));
    }
  }
  auto o = c.open(c.seal(ContentApplicationData, {}));
  ASSERT_FALSE(o);
  EXPECT_TRUE(errs::Is(o.error(), tls13::ErrProtocol)) << o.error().Message();
}

// How much a TLS connection asks of each read, read after read: a record's
// worth while quiet; once a read fills what it asked, a whole batch of a
// peer's writer (eight full records) at once, kept through a few short
// reads in a row and dropped after the fourth, which ends the busy run.
TEST(TLSReadSize, ABusyConnectionTakesAWholeBatchInOneRead) {
  const size_t batch = 8 * tlsReadChunk;
  struct step {
    size_t got;    // what the read brought; its ask is what Want said
    bool goesOn;   // Got's answer: false when the read ended a busy run
    size_t next;   // Want afterwards
  };
  const step steps[] = {
      {100, true, tlsReadChunk},                // quiet: short reads change nothing
      {tlsReadChunk, true, batch},              // filled: busy
      {batch, true, batch},                     // a whole batch
      {3 * tlsReadChunk, true, batch},          // full records, not short
      {100, true, batch},                       // short reads, three in a row
      {100, true, batch},
      {100, true, batch},
      {tlsReadChunk, true, batch},              // a full record starts the count again
      {100, true, batch},
      {100, true, batch},
      {100, true, batch},
      {100, false, tlsReadChunk},               // the fourth ends the run
  };
  readSize size;
  ASSERT_EQ(size.Want(), tlsReadChunk);
  for (size_t i = 0; i < std::size(steps); i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(size.Got(steps[i].got, size.Want()), steps[i].goesOn);
    EXPECT_EQ(size.Want(), steps[i].next);
  }
}

}  // namespace tlsreadtest
}  // namespace vrx::netconn::detail
