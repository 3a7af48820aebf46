// What the whole-client fault tests check, apart from the network they run
// in: a plain blocking client of the engine's control socket, the
// configuration changes they send under load, and what a killed engine
// must leave behind in its data directory and its network namespace.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/internal/errs/errs.h"
#include "engine/internal/routes/netnstest/netns.h"

namespace vrx::clientfault {

using namespace std::chrono_literals;

// One answer of the control socket: code is empty when the method worked.
struct answer {
  uint64_t id = 0;
  std::string code, message, result;
  bool ok() const { return code.empty(); }
};

// One connection to the engine's control socket, blocking. Answers may come
// in any order; events are skipped.
class control {
 public:
  static Result<std::unique_ptr<control>> Dial(const std::string& path);
  ~control();
  control(const control&) = delete;
  control& operator=(const control&) = delete;

  // Sends a request without waiting for it; its id.
  Result<uint64_t> send(const std::string& method, const std::string& params = "");
  // The next answer within limit; none when the limit passed or the
  // connection ended.
  std::optional<answer> next(std::chrono::milliseconds limit);
  // One request and its answer; an answer with code "TIMEOUT" when none
  // came within limit, "CLOSED" when the connection failed.
  answer call(const std::string& method, const std::string& params = "", std::chrono::milliseconds limit = 10s);

 private:
  explicit control(int fd) : fd_(fd) {}
  int fd_;
  uint64_t nextID_ = 0;
  std::string in_;
};

// Polls call(method) until the answer's result holds needle.
bool answersWith(control& c, const std::string& method, const std::string& needle, std::chrono::milliseconds limit);

// The configuration changes sent under load, one kind after the other:
// rules, a node's label, DNS servers, a node's carrier overrides, the
// proxy's address, the memory budget and the fail mode. None of them may
// end a flow that goes direct or through the node.
struct change {
  std::string kind, method, params;
};
// The i-th change of the cycle for the configured node id; proxyPort is
// the first of the two ports the proxy's address moves between. The DNS
// server "spare" must exist (path direct, used by no DNS rule).
change changeAt(int i, const std::string& node, uint16_t proxyPort);

// The answers to n changes sent at perSecond from one connection.
struct pacedRun {
  int answered = 0;
  std::chrono::milliseconds slowest{0};
  // Each change that failed or came late, with its answer.
  std::vector<std::string> problems;
};
pacedRun pacedChanges(const std::string& socket, int n, double perSecond, const std::string& node,
                      uint16_t proxyPort, std::chrono::milliseconds answerWithin = 5s);

// n changes sent at once, 50 over each connection.
struct stormRun {
  int ok = 0, busy = 0;
  std::vector<std::string> other;  // any other answer, or none at all
  std::chrono::milliseconds took{0};
};
stormRun storm(const std::string& socket, int n, const std::string& node, uint16_t proxyPort,
               std::chrono::milliseconds limit = 30s);

// What a data directory holds that must outlive a kill.
struct kept {
  std::string deviceKey;
  uint64_t lastTimestamp = 0;
  std::map<std::string, std::string> revoked;
  // Node id to its access secret as the engine holds it, unsealed.
  std::map<std::string, std::string> secrets;
};
// Read from dir as it stands; the machine key must be set.
kept keptOf(const std::string& dir);
// What is wrong with dir after a kill compared with before (and before's
// timestamp moved on): a lock someone still holds, an engine.json that is
// not whole, a state.json that does not decode or went back in time, a
// changed device key, a lost revocation or secret.
std::vector<std::string> afterKill(const std::string& dir, kept& before);

// The capture's adapter, routes and nftables tables left in ns.
std::vector<std::string> staleCapture(const netnstest::Namespace& ns);

// The first address an A query for name at server answers, asked from
// inside ns ("" for none).
std::string digA(const netnstest::Namespace& ns, const std::string& server, const std::string& name);

}  // namespace vrx::clientfault
