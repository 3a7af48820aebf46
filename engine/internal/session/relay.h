// Copying between one session stream and one byte connection until both
// directions have ended: a half-close passes through in each direction and a
// failure on either side aborts the other. Both sides of a session end their
// TCP flows here: the client with the application's connection, the node with
// the connection it dialled.
#pragma once

#include <chrono>
#include <functional>
#include <span>

#include <boost/asio/awaitable.hpp>

#include "engine/internal/netconn/conn.h"
#include "engine/internal/rt/context.h"
#include "engine/internal/safe/safe.h"
#include "engine/internal/session/stream.h"

namespace vrx::session {

inline constexpr size_t relayBufferSize = 16384;
// A direction whose reads fill relayBufferSize this many times in a row is a
// bulk transfer and moves up to bulkRelayBufferSize at a time: a sixteenth
// of the reads and writes per byte, and of the wakes between the relay's
// loop and the carriers' that each of them costs, which bound the relay's
// rate on a fast path. The upload then reads straight into the stream's
// send buffer, the download writes straight from the stream's receive
// buffer, so the size costs no memory of the relay's own. Interactive
// streams keep the small pooled buffers.
inline constexpr int bulkRelayAfter = 4;
inline constexpr size_t bulkRelayBufferSize = 262144;
// A connection that takes nothing for this long fails the write that waits
// on it.
inline constexpr rt::Duration writeStall = std::chrono::seconds(300);

// Counts the reads that filled their buffer in a row; true once the
// direction is bulk and should move to the bigger buffers.
bool relayTurnsBulk(int& fullReads, size_t n, std::span<uint8_t> buf);

// Where a forwarded request is written.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual asio::awaitable<Result<void>> Write(std::span<const uint8_t> b) = 0;
};

// Writes one complete request (head and body) to the writer it is given.
using SendFunc = std::function<asio::awaitable<Result<void>>(Writer&)>;

// Relays conn and st both ways until both directions have ended, conn to st
// in the tasks "relay upload" and "relay watch" of g; a failure of conn
// resets st with failed, the end of ctx resets it with CodeCancelled. Closes
// conn and st before it returns.
asio::awaitable<void> Relay(Context ctx, safe::Group& g, StreamPtr st, netconn::ConnPtr conn,
                            wire::ErrorCode failed);

// Writes one request into st with send (task "relay request"), then copies
// only st's answer to conn. Closes conn and st before it returns.
asio::awaitable<void> RelayRequest(Context ctx, safe::Group& g, StreamPtr st, netconn::ConnPtr conn,
                                   wire::ErrorCode failed, SendFunc send);

// Sets conn's linger time to 0, so that its close is seen as a reset, and
// closes it.
void abortConn(const netconn::ConnPtr& conn);

}  // namespace vrx::session
