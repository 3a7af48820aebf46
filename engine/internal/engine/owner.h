// Waiting for the process that owns a flow. The TCP dispatcher and the
// datagram router both decide by application and both attach a process
// that lands after the decision; they wait the same way, here. A flow may
// come with two lookups (an association's own socket, then its proxy
// control connection): the second counts only when the first lands without
// a named process.
#pragma once

#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/internal/flow/flow.h"
#include "engine/internal/inbound/server.h"
#include "engine/internal/rt/context.h"
#include "engine/internal/rt/timesource.h"
#include "engine/internal/safe/safe.h"

namespace vrx::engine {

namespace asio = boost::asio;

// A lookup's answer without waiting; landed stays false while it is still
// out. No lookup counts as landed with no process.
struct ownerLanding {
  bool landed = false;
  flow::Process process;
};
ownerLanding ownerNow(const inbound::LookupPtr& l);

// The owner as first, then second, tell it, waiting at most wait and no
// longer than ctx; the empty process when neither named one in time.
asio::awaitable<flow::Process> awaitOwner(Context ctx, rt::Clock& clock, rt::Duration wait, inbound::LookupPtr first,
                                          inbound::LookupPtr second = nullptr);

// Hands set the owner once it is known: at once when the lookups already
// tell it, otherwise from a task in group that waits as awaitOwner does.
// Nothing is set when neither names a process in time or ctx ends first.
void attachOwner(safe::Group& group, const char* task, asio::any_io_executor ex, Context ctx, rt::Clock& clock,
                 rt::Duration wait, inbound::LookupPtr first, inbound::LookupPtr second,
                 std::function<void(const flow::Process&)> set);

}  // namespace vrx::engine
