// One stream through a client and a node session over one TLS stream
// carrier on loopback, each session on its own loop, beside the bare
// carrier moving full records over the same kind of pair in the same run.
#include <future>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/internal/safe/safe.h"
#include "engine/internal/session/session.h"
#include "engine/internal/session/sessiontest/pair.h"

namespace {

using namespace vrx;
using namespace vrx::session;
namespace asio = boost::asio;

constexpr size_t recordBuffer = 16448;
constexpr int recordsPerRound = 64;
constexpr int64_t bytesPerRound = int64_t{recordsPerRound} * 16366;

asio::awaitable<Error> sendRecords(carrier::ConnPtr c, std::vector<uint8_t>* buf, int count) {
  for (int i = 0; i < count; i++) {
    if (auto r = co_await c->WriteRecord(c->Sent(), *buf, 2 + carrier::maxTLSRecord); !r) co_return r.error();
  }
  co_return Error{};
}

asio::awaitable<Error> receiveRecords(carrier::ConnPtr c, std::vector<uint8_t>* buf, int count) {
  for (int i = 0; i < count; i++) {
    if (auto r = co_await c->ReadRecord(*buf); !r) co_return r.error();
  }
  co_return Error{};
}

void BM_BareTLSConn(benchmark::State& state) {
  rt::Loops loops(2);
  sessiontest::Pairs pairs(loops, 0, 1);
  auto p = pairs.Make(link::TLS, 1);
  if (!p) {
    state.SkipWithError("pair failed");
    return;
  }
  auto client = p->Client->Conn(), node = p->Node->Conn();
  std::vector<uint8_t> out(recordBuffer, 0x5a), in(recordBuffer);
  for (auto _ : state) {
    auto sent = asio::co_spawn(loops.At(0), sendRecords(client, &out, recordsPerRound), asio::use_future);
    auto got = asio::co_spawn(loops.At(1), receiveRecords(node, &in, recordsPerRound), asio::use_future);
    if (sent.get() || got.get()) {
      state.SkipWithError("record exchange failed");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * bytesPerRound);
  client->Close();
  node->Close();
  loops.Stop();
}
BENCHMARK(BM_BareTLSConn)->UseRealTime();

asio::awaitable<Error> writeBytes(StreamPtr st, int64_t n) {
  std::vector<uint8_t> buf(65536, 0x5a);
  while (n > 0) {
    size_t k = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(buf.size())));
    if (auto w = co_await st->Write(std::span(buf).first(k)); !w) co_return w.error();
    n -= static_cast<int64_t>(k);
  }
  co_return Error{};
}

asio::awaitable<Error> readBytes(StreamPtr st, int64_t n) {
  std::vector<uint8_t> buf(65536);
  while (n > 0) {
    auto r = co_await st->Read(buf);
    if (!r) co_return r.error();
    n -= static_cast<int64_t>(*r);
  }
  co_return Error{};
}

// Loops 0 and 1 carry the client's and the node's carrier and session; the
// stream's reader and writer run there too.
void BM_SessionStream(benchmark::State& state) {
  rt::Loops loops(2);
  sessiontest::Pairs pairs(loops, 0, 1);
  auto budget = bufpool::NewBudget(int64_t{1} << 30);
  std::promise<StreamPtr> opened;
  Config c;
  c.Role = RoleClient;
  c.Local = {1 << 20, 16 << 20};
  c.Peer = {256 << 10, 4 << 20};
  c.MaxStreams = 16;
  c.MaxDatagram = 16000;
  c.Grace = std::chrono::seconds(120);
  c.Budget = budget;
  c.Executor = loops.At(0).get_executor();
  auto client = *Session::New(c);
  Config n = c;
  n.Role = RoleNode;
  n.Local = c.Peer;
  n.Peer = c.Local;
  n.Executor = loops.At(1).get_executor();
  n.Handlers.StreamOpened = [&](StreamPtr st) { opened.set_value(st); };
  auto node = *Session::New(n);
  auto p = pairs.Make(link::TLS, 1);
  if (!p || !client->Attach(p->Client) || !node->Attach(p->Node)) {
    state.SkipWithError("attach failed");
  } else {
    StreamPtr up = *client->OpenStream(*wire::HostAddr("192.0.2.1", 443), false, nullptr);
    auto first = asio::co_spawn(loops.At(0), writeBytes(up, 1), asio::use_future);
    first.get();
    StreamPtr down = opened.get_future().get();
    auto firstRead = asio::co_spawn(loops.At(1), readBytes(down, 1), asio::use_future);
    firstRead.get();
    for (auto _ : state) {
      auto sent = asio::co_spawn(loops.At(0), writeBytes(up, bytesPerRound), asio::use_future);
      auto got = asio::co_spawn(loops.At(1), readBytes(down, bytesPerRound), asio::use_future);
      if (sent.get() || got.get()) {
        state.SkipWithError("stream exchange failed");
        break;
      }
    }
    state.SetBytesProcessed(state.iterations() * bytesPerRound);
  }
  client->Close(wire::CodeNoError, "");
  client->WaitBlocking();
  node->WaitBlocking();
  loops.Stop();
}
BENCHMARK(BM_SessionStream)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
