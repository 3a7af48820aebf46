// The session's tasks: the keeper, the lanes' reader and writer, and the
// finish that waits for them.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/internal/record/record.h"
#include "engine/internal/rt/quiet.h"
#include "engine/internal/safe/safe.h"
#include "engine/internal/session/looped.h"
#include "engine/internal/session/recordpipe.h"
#include "engine/internal/session/session.h"

namespace vrx::session {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Most records a stream carrier's writer hands over in one write.
constexpr size_t maxBatch = 4;
// Most records waiting between the two halves of a pipelined lane, each way.
constexpr size_t pipeDepth = 8;

// A datagram carrier that would block, or whose path's size shrank under a
// record already built, lost that one record; it is not broken.
bool refusal(const Error& err) { return errs::Is(err, record::ErrWouldBlock) || errs::Is(err, record::ErrTooLarge); }

}  // namespace

class sessionShell final : public taskRunner {
 public:
  explicit sessionShell(Session* s, asio::any_io_executor ex)
      : s_(s), ex_(std::move(ex)), main_("session", s->clock()), lanes_("session lanes", s->clock()) {}
  ~sessionShell() override {
    // The owner waits for both groups before letting the session go.
    main_.WaitBlocking();
    lanes_.WaitBlocking();
  }

  void start() {
    main_.Go("session keeper", ex_, [this]() { return keep(); });
  }

  // Both are called under the session lock, which the tasks take: a task
  // group never starts a task inside its caller.
  void startLane(lanePtr cs) override {
    asio::any_io_executor ex = ex_;
    if (auto* l = dynamic_cast<Looped*>(cs->c.get())) ex = l->Executor();
    // A stream carrier on a loop other than the session's: the session's
    // loop builds, seals and opens its records, and the carrier's loop only
    // writes and reads them, in TLS's own records when it is a TLS carrier.
    // Each record is sealed twice over TLS; one core would carry both seals.
    // One lane at a time is split so: the session's loop is one core too,
    // and the seals of a striped session's every carrier would crowd it.
    auto* p = dynamic_cast<Pipelined*>(cs->c.get());
    if (p != nullptr && !cs->dgram && ex != ex_ && piped_->load(std::memory_order_acquire) == 0) {
      piped_->fetch_add(1, std::memory_order_acq_rel);
      // Held by the lane's four tasks; the last to end frees the turn, which
      // may be after the session's shell is gone.
      std::shared_ptr<void> turn(nullptr, [n = piped_](void*) { n->fetch_sub(1, std::memory_order_acq_rel); });
      auto out = std::make_shared<recordPipe>(pipeDepth);
      auto in = std::make_shared<recordPipe>(pipeDepth);
      auto sealer = [this, cs, p, out, turn]() { return sealRecords(cs, p, out); };
      auto writer = [this, cs, p, out, turn]() { return writeSealed(cs, p, out); };
      auto reader = [this, cs, p, in, turn]() { return readSealed(cs, p, in); };
      auto opener = [this, cs, p, in, turn]() { return openRecords(cs, p, in); };
      lanes_.Go("carrier sealer", ex_, sealer);
      lanes_.Go("carrier writer", ex, writer);
      lanes_.Go("carrier reader", ex, reader);
      lanes_.Go("carrier opener", ex_, opener);
      return;
    }
    auto reader = [this, cs]() { return readRecords(cs); };
    auto writer = [this, cs]() { return writeRecords(cs); };
    lanes_.Go("carrier reader", ex, reader);
    lanes_.Go("carrier writer", ex, writer);
  }

  void startGraceExpiry() override {
    main_.Go("session grace expiry", ex_, [this]() { return expireGrace(s_); });
  }

  asio::awaitable<void> wait() {
    co_await s_->Done().Wait();
    co_await main_.Wait();
  }
  void waitBlocking() {
    while (!s_->Done().IsClosed()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    main_.WaitBlocking();
  }

 private:
  static asio::awaitable<void> expireGrace(Session* s) {
    s->shutdown(closeErr(wire::CodeSessionClosed, "grace period expired"), false);
    co_return;
  }

  // A lane task that crashes takes the whole session down with a CLOSE on
  // every carrier; the group reports the crash.
  void crashed(carrierState* cs) {
    s_->shutdown(closeErr(wire::CodeInternal, "internal error"), true);
    s_->carrierFailed(cs, ErrClosed);
  }

  asio::awaitable<void> readRecords(lanePtr cs) {
    bufpool::Buffer buf = bufpool::GetRecord();
    buf.SetLen(buf.capacity());
    try {
      for (;;) {
        auto r = co_await cs->c->ReadRecord(buf.Whole());
        if (!r) {
          s_->carrierFailed(cs.get(), r.error());
          break;
        }
        s_->handleRecord(cs.get(), r->Number, r->Plaintext);
        if (cs->done.IsClosed()) break;
      }
    } catch (...) {
      crashed(cs.get());
      throw;
    }
    bufpool::PutRecord(std::move(buf));
  }

  asio::awaitable<void> writeRecords(lanePtr cs) {
    bufpool::Buffer buf;
    // Datagram carriers refuse records one by one; they go one at a time.
    auto* batcher = cs->dgram ? nullptr : dynamic_cast<BatchWriter*>(cs->c.get());
    batch extra;
    try {
      for (;;) {
        if (buf.capacity() == 0) {
          buf = bufpool::GetRecord();
          buf.SetLen(buf.capacity());
        }
        built b = s_->nextRecord(cs.get(), buf.Whole());
        if (b.n > 0 && batcher != nullptr) {
          batchOut w = co_await writeBatch(cs.get(), batcher, buf.Whole(), b, &extra);
          if (!w.written) {
            s_->carrierFailed(cs.get(), w.written.error());
            break;
          }
          b = w.last;
          if (b.n > 0 && !b.done) continue;
        } else if (b.n > 0) {
          auto w = co_await cs->c->WriteRecord(b.num, buf.Whole(), b.n);
          if (!w && cs->dgram && refusal(w.error())) {
            s_->sendRefused(cs.get(), b.num);
          } else if (!w) {
            s_->carrierFailed(cs.get(), w.error());
            break;
          }
          if (!b.done) continue;
        }
        if (b.done) {
          s_->carrierFailed(cs.get(), ErrClosed);
          break;
        }
        // Nothing to send for now. A waiting lane holds no record buffer:
        // most lanes of a node wait most of the time, and the pool hands
        // the buffer back from this thread's cache without an allocation.
        extra.release();
        bufpool::PutRecord(std::move(buf));
        if (!co_await awaitWork(cs.get(), b.wait)) break;
      }
    } catch (...) {
      crashed(cs.get());
      throw;
    }
    extra.release();
    bufpool::PutRecord(std::move(buf));
  }

  // A lane's writer with nothing to send waits for a wake, or for wait
  // when it is not 0; false once the lane has ended.
  asio::awaitable<bool> awaitWork(carrierState* cs, rt::Duration wait) {
    if (wait > rt::Duration(0)) {
      co_await (cs->done.Wait(rt::Quiet) || cs->wake.Ready(rt::Quiet) || rt::QuietSleep(s_->clock(), wait));
    } else {
      co_await (cs->done.Wait(rt::Quiet) || cs->wake.Ready(rt::Quiet));
    }
    if (cs->done.IsClosed()) co_return false;
    cs->wake.TryTake();
    co_return true;
  }

  // Waits while pipe is full; false once the lane has ended.
  static asio::awaitable<bool> awaitRoom(carrierState* cs, recordPipe& pipe) {
    while (pipe.full()) {
      co_await (cs->done.Wait(rt::Quiet) || pipe.room().Ready(rt::Quiet));
      if (cs->done.IsClosed()) co_return false;
      pipe.room().TryTake();
    }
    co_return true;
  }

  // A pipelined lane's halves. Each pair hands its records over through a
  // recordPipe; the half that ends for good queues a last item, so that
  // what came before it is still written or applied first, and the failure
  // it carries is reported behind them.

  // The session's loop: builds and seals the records the writer sends.
  asio::awaitable<void> sealRecords(lanePtr cs, Pipelined* p, std::shared_ptr<recordPipe> out) {
    try {
      for (;;) {
        if (out->full() && !co_await awaitRoom(cs.get(), *out)) break;
        bufpool::Buffer buf = out->take();
        built b = s_->nextRecord(cs.get(), buf.Whole());
        if (b.n > 0) {
          auto sealed = p->SealRecord(b.num, buf.Whole(), b.n);
          if (!sealed) {
            out->putBack(std::move(buf));
            s_->carrierFailed(cs.get(), sealed.error());
            break;
          }
          out->push({std::move(buf), *sealed, b.done, ErrClosed});
          if (b.done) break;
          continue;
        }
        out->putBack(std::move(buf));
        if (b.done) {
          out->push({bufpool::Buffer(), 0, true, ErrClosed});
          break;
        }
        out->idle();
        if (!co_await awaitWork(cs.get(), b.wait)) break;
      }
    } catch (...) {
      crashed(cs.get());
      throw;
    }
    out->idle();
  }

  // The carrier's loop: writes what the sealer queued, a few records at a
  // time.
  asio::awaitable<void> writeSealed(lanePtr cs, Pipelined* p, std::shared_ptr<recordPipe> out) {
    std::vector<recordPipe::item> items;
    std::vector<OutRecord> recs;
    try {
      for (;;) {
        out->pop(items, maxBatch);
        if (items.empty()) {
          co_await (cs->done.Wait(rt::Quiet) || out->ready().Ready(rt::Quiet));
          if (cs->done.IsClosed()) break;
          out->ready().TryTake();
          continue;
        }
        recs.clear();
        for (auto& it : items) {
          if (it.n > 0) recs.push_back({it.buf.Whole(), it.n});
        }
        Result<void> w;
        if (!recs.empty()) w = co_await p->WriteSealed(recs);
        const recordPipe::item* last = items.back().last ? &items.back() : nullptr;
        if (!w) {
          s_->carrierFailed(cs.get(), w.error());
          break;
        }
        if (last != nullptr) {
          s_->carrierFailed(cs.get(), last->err);
          break;
        }
        returnBuffers(*out, items);
      }
    } catch (...) {
      crashed(cs.get());
      throw;
    }
    returnBuffers(*out, items);
  }

  // The carrier's loop: reads records for the opener, still sealed.
  asio::awaitable<void> readSealed(lanePtr cs, Pipelined* p, std::shared_ptr<recordPipe> in) {
    try {
      for (;;) {
        if (in->full() && !co_await awaitRoom(cs.get(), *in)) break;
        bufpool::Buffer buf = in->take();
        auto n = co_await p->ReadSealed(buf.Whole());
        if (!n) {
          in->putBack(std::move(buf));
          in->push({bufpool::Buffer(), 0, true, n.error()});
          break;
        }
        in->push({std::move(buf), *n, false, Error()});
        if (cs->done.IsClosed()) break;
      }
    } catch (...) {
      crashed(cs.get());
      throw;
    }
  }

  // The session's loop: opens and applies what the reader queued, in order.
  asio::awaitable<void> openRecords(lanePtr cs, Pipelined* p, std::shared_ptr<recordPipe> in) {
    std::vector<recordPipe::item> items;
    try {
      for (bool open = true; open && !cs->done.IsClosed();) {
        in->pop(items, maxBatch);
        if (items.empty()) {
          co_await (cs->done.Wait(rt::Quiet) || in->ready().Ready(rt::Quiet));
          in->ready().TryTake();
          continue;
        }
        for (auto& it : items) {
          if (!open || cs->done.IsClosed()) break;
          if (it.n > 0) {
            auto r = p->OpenRecord(it.buf.Whole(), it.n);
            if (!r) {
              s_->carrierFailed(cs.get(), r.error());
              open = false;
              break;
            }
            s_->handleRecord(cs.get(), r->Number, r->Plaintext);
          }
          if (it.last) {
            s_->carrierFailed(cs.get(), it.err);
            open = false;
          }
        }
        returnBuffers(*in, items);
      }
    } catch (...) {
      crashed(cs.get());
      throw;
    }
    returnBuffers(*in, items);
  }

  static void returnBuffers(recordPipe& pipe, std::vector<recordPipe::item>& items) {
    for (auto& it : items) {
      if (it.buf.capacity() > 0) pipe.giveBack(std::move(it.buf));
    }
    items.clear();
  }

  // The record buffers behind a lane's first while it sends in batches.
  struct batch {
    std::vector<bufpool::Buffer> bufs;
    std::vector<OutRecord> recs;

    std::span<uint8_t> at(size_t i) {
      while (bufs.size() < i) {
        bufs.push_back(bufpool::GetRecord());
        bufs.back().SetLen(bufs.back().capacity());
      }
      return bufs[i - 1].Whole();
    }
    void release() {
      for (auto& b : bufs) bufpool::PutRecord(std::move(b));
      bufs.clear();
    }
  };

  // Builds behind the record first (already in buf) whatever else is ready,
  // up to maxBatch records, and writes them at once. Returns the last build:
  // a record when the batch filled up, else what the lane waits for. A
  // record with interactive datagrams ends the batch: sealing the bulk
  // records behind it would hold it back by several times its own cost.
  struct batchOut {
    built last;
    Result<void> written;
  };
  asio::awaitable<batchOut> writeBatch(carrierState* cs, BatchWriter* w, std::span<uint8_t> buf, built first,
                                       batch* extra) {
    extra->recs.assign(1, {buf, first.n});
    built b = first;
    while (!b.done && !b.interactive && extra->recs.size() < maxBatch) {
      std::span<uint8_t> next = extra->at(extra->recs.size());
      b = s_->nextRecord(cs, next);
      if (b.n == 0) break;
      extra->recs.push_back({next, b.n});
    }
    Result<void> written = co_await w->WriteRecords(first.num, extra->recs);
    co_return batchOut{b, written};
  }
  asio::awaitable<void> keep() {
    rt::Clock& clock = s_->clock();
    bool ok = false;
    try {
      rt::TimePoint due = clock.Now() + tickEvery;
      rt::TimePoint wakeAt = due;
      for (;;) {
        rt::Duration d = std::max(rt::Duration(wakeAt - clock.Now()), rt::Duration(std::chrono::milliseconds(1)));
        auto woke = co_await (s_->closing().Wait() || clock.Sleep(d) || s_->orderWoken().Ready());
        if (woke.index() == 0) break;
        s_->orderWoken().TryTake();
        rt::TimePoint now = clock.Now();
        // Held datagrams wait for their hold time, not for the next tick.
        s_->ordering().keepOrder(now);
        if (now >= due) {
          s_->tick(now);
          due = now + tickEvery;
        } else {
          s_->drainTick(now);
        }
        wakeAt = s_->ordering().orderWake(now, s_->untilWake(now, due));
      }
      ok = true;
    } catch (...) {
      s_->shutdown(closeErr(wire::CodeInternal, "internal error"), true);
      main_.Go("session finish", ex_, [this]() { return finish(); });
      throw;
    }
    if (ok) co_await finish();
  }

  asio::awaitable<void> finish() {
    auto reaped = std::make_shared<rt::Latch>();
    main_.Go("session reaper", ex_, [this, reaped]() -> asio::awaitable<void> {
      co_await lanes_.Wait();
      reaped->Close();
    });
    rt::Clock& clock = s_->clock();
    auto woke = co_await (reaped->Wait() || clock.Sleep(closeFlush));
    if (woke.index() == 1) {
      for (auto& cs : s_->carrierList()) s_->carrierFailed(cs.get(), ErrClosed);
      co_await reaped->Wait();
    }
    s_->release();
  }

  Session* s_;
  asio::any_io_executor ex_;
  safe::Group main_;
  safe::Group lanes_;
  // Lanes split over two loops that have not ended yet.
  std::shared_ptr<std::atomic<int>> piped_ = std::make_shared<std::atomic<int>>(0);
};

Result<std::shared_ptr<Session>> Session::New(Config cfg) {
  if (!cfg.Clock) cfg.Clock = &rt::RealClock();
  if (!cfg.Executor) throw std::invalid_argument("session: no executor for the keeper");
  asio::any_io_executor ex = cfg.Executor;
  auto s = NewCore(std::move(cfg));
  if (!s) return s;
  Session* p = s->get();
  auto shell = std::make_unique<sessionShell>(p, ex);
  sessionShell* sh = shell.get();
  p->call_ = [](std::string_view name, const std::function<void()>& fn) { return safe::Call(name, fn); };
  p->runner_ = std::move(shell);
  sh->start();
  return s;
}

asio::awaitable<void> Session::Wait() {
  if (auto* sh = dynamic_cast<sessionShell*>(runner_.get())) co_await sh->wait();
}

void Session::WaitBlocking() {
  if (auto* sh = dynamic_cast<sessionShell*>(runner_.get())) sh->waitBlocking();
}

}  // namespace vrx::session
