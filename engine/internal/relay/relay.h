// The byte relays between an accepted application connection and its
// upstream: a session stream to a node or a direct connection to the
// destination. Every relay runs until both directions have ended, starts its
// extra tasks in the caller's group, and closes both ends before it returns.
// The local proxy and the traffic capture share them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/internal/errs/errs.h"
#include "engine/internal/netconn/conn.h"
#include "engine/internal/relay/counter.h"
#include "engine/internal/rt/context.h"
#include "engine/internal/safe/safe.h"
#include "engine/internal/session/errors.h"
#include "engine/internal/session/relay.h"
#include "engine/internal/wire/frame.h"

namespace vrx::relay {

namespace asio = boost::asio;

inline const Error ErrNoDirectIO = errs::New("relay: the stream is only relayed");
using namespace std::chrono_literals;

// The wait for a node's ESTABLISHED that the traffic capture uses.
inline constexpr rt::Duration EstablishTimeout = 15s;
// A destination or application that takes nothing for this long fails the
// write that waits on it; the session's stream relay waits the same.
using session::writeStall;
inline constexpr size_t bufferSize = session::relayBufferSize;

// Where a forwarded request is written, and the function that writes it:
// the same for a direct destination and a session stream.
using session::Writer;
using session::SendFunc;

// Why a stream was reset: the node's code with Remote set, or this side's.
using session::StreamError;

// A connection that hands every operation to the one it wraps; wrappers
// override what they change.
class WrappedConn : public netconn::Conn {
 public:
  explicit WrappedConn(netconn::ConnPtr c) : c_(std::move(c)) {}
  asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf) override { return c_->Read(buf); }
  // A wrapper that overrides Read overrides this too, or its reads into
  // parts would pass it by.
  asio::awaitable<Result<size_t>> ReadParts(std::span<const std::span<uint8_t>> parts) override {
    return c_->ReadParts(parts);
  }
  asio::awaitable<Result<void>> WriteParts(std::span<const std::span<const uint8_t>> parts) override {
    return c_->WriteParts(parts);
  }
  Result<void> SetReadDeadline(netconn::TimePoint t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(netconn::TimePoint t) override { return c_->SetWriteDeadline(t); }
  rt::Clock& DeadlineClock() const override { return c_->DeadlineClock(); }
  Result<void> Close() override { return c_->Close(); }
  Result<void> CloseWrite() override { return c_->CloseWrite(); }
  Result<void> SetLinger(int seconds) override { return c_->SetLinger(seconds); }
  netconn::Addr LocalAddr() const override { return c_->LocalAddr(); }
  netconn::Addr RemoteAddr() const override { return c_->RemoteAddr(); }

 protected:
  netconn::ConnPtr c_;
};

// What the relays need of a session stream already opened towards the
// destination. The session's streams provide it; the stream relays in both
// directions are the session's own.
class SessionStream {
 public:
  virtual ~SessionStream() = default;
  // No error once the node confirmed the stream; a StreamError when it was
  // reset, the context's error when ctx ended first, or the session's.
  virtual asio::awaitable<Result<void>> WaitEstablished(Context ctx) = 0;
  // Aborts the stream both ways and tells the node.
  virtual void Reset(wire::ErrorCode code) = 0;
  // Copies both ways until both have ended, resetting the stream with failed
  // when conn fails; closes conn and the stream at the end.
  virtual asio::awaitable<void> Relay(Context ctx, safe::Group& g, netconn::ConnPtr conn,
                                      wire::ErrorCode failed) = 0;
  // Writes the request into the stream with send, then copies only the
  // stream's answer to conn.
  virtual asio::awaitable<void> RelayRequest(Context ctx, safe::Group& g, netconn::ConnPtr conn,
                                             wire::ErrorCode failed, SendFunc send) = 0;
  // The stream's bytes without a relay, for the engine's own short
  // exchanges: at least one byte (ErrEOF at the end), and every byte.
  // Streams that carry only relays fail both.
  virtual asio::awaitable<Result<size_t>> Read(std::span<uint8_t> buf);
  virtual asio::awaitable<Result<void>> Write(std::span<const uint8_t> data);
  // The loop the stream's data lands on now, where its relay takes each
  // landing without a hand-over between threads; empty when none is known.
  virtual asio::any_io_executor Loop() { return {}; }
};
using StreamPtr = std::shared_ptr<SessionStream>;

// A stream of a session as the relays use it.
StreamPtr FromSession(session::StreamPtr st);

// Waits at most timeout for the node to confirm s. On any failure s is reset
// with CodeCancelled and the wait's error returned unchanged.
asio::awaitable<Result<void>> Established(Context ctx, StreamPtr s, rt::Duration timeout);

// Relays app and the stream through the stream's own relay.
asio::awaitable<void> Stream(Context ctx, safe::Group& g, netconn::ConnPtr app, StreamPtr s, CounterPtr counter);
asio::awaitable<void> StreamRequest(Context ctx, safe::Group& g, netconn::ConnPtr app, StreamPtr s,
                                    CounterPtr counter, SendFunc send);

// Relays app and a direct connection both ways. A clean end of one
// direction half-closes the other side; an error aborts both.
asio::awaitable<void> Direct(Context ctx, safe::Group& g, netconn::ConnPtr app, netconn::ConnPtr dst,
                             CounterPtr counter);
// Writes the request to dst with send and copies dst's answer back until it
// ends; nothing else the application sends is forwarded.
asio::awaitable<void> DirectRequest(Context ctx, safe::Group& g, netconn::ConnPtr app, netconn::ConnPtr dst,
                                    CounterPtr counter, SendFunc send);

// Closes c so that the peer sees a reset rather than an orderly end.
void Abort(const netconn::ConnPtr& c);

// c itself without a counter, else c counting its reads as upload and its
// writes as download.
netconn::ConnPtr Counted(netconn::ConnPtr c, CounterPtr counter);

}  // namespace vrx::relay
