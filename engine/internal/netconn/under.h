// Running a connection's operations under a context: the context's deadline
// becomes the connection's, and a context that ends early moves the
// connection's deadlines into the past, so blocked reads and writes end at
// once instead of waiting for a cancellation they do not listen to.
#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "engine/internal/netconn/conn.h"
#include "engine/internal/rt/context.h"

namespace vrx::netconn {

namespace detail {

inline asio::awaitable<void> pastOnDone(Context ctx, ConnPtr c) {
  co_await ctx.Done();
  c->SetDeadline(pastTime);
  // Never wins: the work ends through the deadline and reports its own
  // outcome.
  co_await Context().Done();
}

}  // namespace detail

// Runs work, which uses c, with c's deadlines set to ctx's deadline (left as
// they are when ctx has none). A cancelled context gives ctx.Err(); the
// deadlines stay as they were left, for the caller to clear.
template <class T>
asio::awaitable<Result<T>> UnderContext(Context ctx, ConnPtr c, asio::awaitable<Result<T>> work) {
  using namespace asio::experimental::awaitable_operators;
  // A deadline already past reads as the connection's own timeout, as it
  // would had it passed a moment later, inside work.
  if (ctx.IsDone()) co_return errs::Is(ctx.Err(), rt::ErrDeadlineExceeded) ? ErrDeadline : ctx.Err();
  if (auto d = ctx.Deadline()) c->SetDeadline(*d);
  auto both = co_await (std::move(work) || detail::pastOnDone(ctx, c));
  Result<T> r = std::move(std::get<0>(both));
  if (!r && ctx.IsDone() && !errs::Is(ctx.Err(), rt::ErrDeadlineExceeded)) co_return ctx.Err();
  co_return r;
}

}  // namespace vrx::netconn
