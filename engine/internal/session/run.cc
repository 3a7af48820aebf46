// The session's tasks: the keeper, the lanes' reader and writer, and the
// finish that waits for them.
#include <array>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/internal/record/record.h"
#include "engine/internal/rt/quiet.h"
#include "engine/internal/safe/safe.h"
#include "engine/internal/session/looped.h"
#include "engine/internal/session/session.h"

namespace vrx::session {

using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Most records a stream carrier's writer hands over in one write: 128 KiB
// of full records, one system call and one wake of the peer's reader for
// each. Four (64 KiB) kept a bulk download's node at about 16 writes per MB
// on every carrier. The records behind the first wait for the batch's
// sealing (both ciphers over 128 KiB), well under a millisecond.
constexpr size_t maxBatch = 8;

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
    bufpool::Buffer buf;
    try {
      for (;;) {
        // The last record's stream data may have kept its buffer.
        if (buf.capacity() == 0) {
          buf = bufpool::GetRecord();
          buf.SetLen(buf.capacity());
        }
        auto r = co_await cs->c->ReadRecord(buf.Whole());
        if (!r) {
          s_->carrierFailed(cs.get(), r.error());
          break;
        }
        s_->handleRecord(cs.get(), r->Number, r->Plaintext, &buf);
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
    rt::Clock& clock = s_->clock();
    // Datagram carriers refuse records one by one; they go one at a time.
    auto* batcher = cs->dgram ? nullptr : dynamic_cast<BatchWriter*>(cs->c.get());
    batch extra;
    try {
      for (;;) {
        if (buf.capacity() == 0) {
          buf = bufpool::GetRecord();
          buf.SetLen(buf.capacity());
        }
        // A batch writer seals stream data straight from the send buffers.
        built b = s_->nextRecord(cs.get(), buf.Whole(), batcher != nullptr ? &extra.data[0] : nullptr);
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
          // After the CLOSE the reader keeps the lane until the peer's end
          // of stream (or finish's flush time): closing now would reset a
          // connection the peer is still sending on, and its CLOSE with it.
          if (!b.close || !halfClose(cs.get())) s_->carrierFailed(cs.get(), ErrClosed);
          break;
        }
        // Nothing to send for now. A waiting lane holds no record buffer:
        // most lanes of a node wait most of the time, and the pool hands
        // the buffer back from this thread's cache without an allocation.
        extra.release();
        bufpool::PutRecord(std::move(buf));
        if (b.wait > rt::Duration(0)) {
          co_await (cs->done.Wait(rt::Quiet) || cs->wake.Ready(rt::Quiet) || rt::QuietSleep(clock, b.wait));
        } else {
          co_await (cs->done.Wait(rt::Quiet) || cs->wake.Ready(rt::Quiet));
        }
        if (cs->done.IsClosed()) break;
        cs->wake.TryTake();
      }
    } catch (...) {
      extra.returnLoans(s_);
      crashed(cs.get());
      throw;
    }
    extra.release();
    bufpool::PutRecord(std::move(buf));
  }

  static bool halfClose(carrierState* cs) {
    auto* hc = dynamic_cast<HalfCloser*>(cs->c.get());
    return hc != nullptr && hc->CloseWrite();
  }

  // The record buffers behind a lane's first while it sends in batches, and
  // the stream data each record of the batch leaves in the send buffers.
  struct batch {
    std::vector<bufpool::Buffer> bufs;
    std::vector<OutRecord> recs;
    std::array<recordData, maxBatch> data;

    void returnLoans(Session* s) {
      for (auto& d : data) s->returnLoans(d);
    }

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
    extra->recs.assign(1, {buf, first.n, extra->data[0].pieces});
    built b = first;
    while (!b.done && !b.interactive && extra->recs.size() < maxBatch) {
      const size_t i = extra->recs.size();
      std::span<uint8_t> next = extra->at(i);
      b = s_->nextRecord(cs, next, &extra->data[i]);
      if (b.n == 0) break;
      extra->recs.push_back({next, b.n, extra->data[i].pieces});
    }
    Result<void> written = co_await w->WriteRecords(first.num, extra->recs);
    // Sealed or not, the records are done with the send buffers: a record
    // that did not leave is rebuilt from them once its carrier has failed.
    extra->returnLoans(s_);
    co_return batchOut{b, written};
  }
  asio::awaitable<void> keep() {
    rt::Clock& clock = s_->clock();
    bool ok = false;
    try {
      rt::TimePoint due = clock.Now() + tickEvery;
      rt::TimePoint wakeAt = due;
      for (;;) {
        rt::TimePoint at = std::max(wakeAt, clock.Now() + std::chrono::milliseconds(1));
        auto woke = co_await (s_->closing().Wait() || clock.SleepUntil(at) || s_->orderWoken().Ready());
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
