/*
 * Answers engine.info and engine.retry for an engine and a set of options. NewMethods wraps both
 * in a handler, which picks the answer by the method's name and returns either JSON text or an API
 * error with a code.
 */
#include "engine/cmd/vrx-engine/methods.h"

#include <unistd.h>

#include "engine/api/envelope.h"
#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/jsonx/jsonx.h"

namespace vrx::enginecmd {

namespace {

// The methods the program needs before the full table lands: the
// program's identity and the supervisor's retry.
class baseMethods final : public control::Handler {
 public:
  baseMethods(std::shared_ptr<engine::Engine> e, MethodOptions o) : e_(std::move(e)), o_(std::move(o)) {}

  asio::awaitable<Result<std::string>> Handle(Context ctx, control::Caller caller, std::string method,
                                              std::string params) override {
    if (method == "engine.info") co_return info();
    if (method == "engine.retry") co_return retry();
    co_return api::Error{"UNKNOWN_METHOD", "no such method"}.Err();
  }

 private:
  std::string info() const {
    auto in = e_->Info();
    int64_t started = 0, uptime = 0;
    // A default start time means the engine has not started: startedAt and uptime both stay 0.
    if (in.Started != rt::WallTime{}) {
      auto since = [](rt::WallTime t) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
      };
      started = since(in.Started);
      // Both times are whole milliseconds of the wall clock: started at 1000 and asked at 4500
      // gives 3500. A clock set back or forward in between shifts the uptime too.
      uptime = since(std::chrono::system_clock::now()) - started;
    }
    return gofmt::Sprintf(
        "{\"version\":%s,\"protocol\":%d,\"pid\":%d,\"startedAt\":%d,\"uptime\":%d,\"dataDir\":%s,"
        "\"supervised\":%v,\"safeLevel\":%d,\"pipe\":%s}",
        jsonx::QuoteJSON(o_.Version), o_.Protocol, ::getpid(), started, uptime, jsonx::QuoteJSON(in.DataDir),
        in.Supervised, in.SafeLevel, jsonx::QuoteJSON(o_.Pipe ? o_.Pipe() : ""));
  }

  Result<std::string> retry() const {
    // Checked before the level, so a standalone engine gets this error even when it runs at level
    // 0.
    if (!o_.Retry) {
      return api::Error{"NOT_SUPERVISED",
                        "the engine runs standalone; no supervisor can retry the normal configuration"}
          .Err();
    }
    // Level 0 is the normal configuration already, so the request succeeds without bothering the
    // supervisor.
    if (e_->Info().SafeLevel == 0) return std::string("{}");
    if (auto err = o_.Retry()) return err;
    return std::string("{}");
  }

  std::shared_ptr<engine::Engine> e_;
  MethodOptions o_;
};

Methods baseTable(std::shared_ptr<engine::Engine> e, MethodOptions o) {
  // OnSubscribe and Events stay empty, so a caller has to test them before calling.
  return Methods{std::make_shared<baseMethods>(std::move(e), std::move(o)), {}, {}};
}

}  // namespace

Methods NewMethods(std::shared_ptr<engine::Engine> e, MethodOptions o) {
  return baseTable(std::move(e), std::move(o));
}

}  // namespace vrx::enginecmd
