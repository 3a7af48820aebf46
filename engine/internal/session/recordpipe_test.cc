/*
 * Sends numbered records through one pipe between two loops and checks that they arrive complete
 * and in order. The producer writes its counter into each buffer, the consumer compares it with
 * its own count, and the pipe's queue, spare buffers and two signals are all they share.
 */
#include "engine/internal/session/recordpipe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "engine/internal/rt/loops.h"
#include "engine/internal/rt/quiet.h"

namespace vrx::session {
namespace {

constexpr int pipedRecords = 5000;

// The producer runs far ahead of a consumer that takes a few at a time: it
// waits for room, and neither side's wake-up may get lost on the way.
asio::awaitable<void> producePiped(recordPipe* pipe) {
  for (int i = 0; i < pipedRecords; i++) {
    // Asking full() is what makes the pipe notify room, so it is asked again after each wake-up
    // before a push.
    while (pipe->full()) {
      co_await pipe->room().Ready(rt::Quiet);
      pipe->room().TryTake();
    }
    bufpool::Buffer b = pipe->take();
    std::memcpy(b.data(), &i, sizeof i);
    pipe->push({std::move(b), sizeof i, i == pipedRecords - 1, Error()});
  }
  pipe->idle();
}

asio::awaitable<int> consumePiped(recordPipe* pipe) {
  std::vector<recordPipe::item> items;
  int next = 0;
  for (;;) {
    pipe->pop(items, 3);
    if (items.empty()) {
      co_await pipe->ready().Ready(rt::Quiet);
      pipe->ready().TryTake();
      continue;
    }
    bool last = false;
    for (auto& it : items) {
      int got = -1;
      std::memcpy(&got, it.buf.data(), sizeof got);
      // Negative even at record 0, where it gives -1, so a failure can't pass for a count.
      if (got != next || it.n != sizeof got) co_return -next - 1;
      next++;
      last = it.last;
      pipe->giveBack(std::move(it.buf));
    }
    if (last) co_return next;
  }
}

TEST(RecordPipe, HandsRecordsOverInOrderAcrossLoops) {
  rt::Loops loops(2);
  recordPipe pipe(4);
  auto produced = asio::co_spawn(loops.At(0), producePiped(&pipe), asio::use_future);
  auto consumed = asio::co_spawn(loops.At(1), consumePiped(&pipe), asio::use_future);
  produced.get();
  // Both tasks hold a plain pointer to pipe, so both results are awaited before it goes.
  EXPECT_EQ(consumed.get(), pipedRecords);
  loops.Stop();
}

}  // namespace
}  // namespace vrx::session
