/*
 * Drives a running engine over its control socket, and checks what a killed engine leaves on disk
 * and in the network. Requests and answers are length-prefixed JSON on a Unix socket, tied
 * together by an id, so many can be in flight on one connection. Numbered configuration changes go
 * out either at a steady rate over one connection or as a burst over several, and the answers are
 * collected and judged. For the checks after a kill, a snapshot of the data folder has to be taken
 * first; each check compares the folder with it and moves its timestamp forward.
 */
#include "tests/clientfault.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include <boost/json.hpp>

#include "engine/internal/config/document.h"
#include "engine/internal/config/level.h"
#include "engine/internal/engine/lock.h"
#include "engine/internal/engine/state.h"
#include "engine/internal/rt/testing.h"

namespace vrx::clientfault {

namespace json = boost::json;
using clock = std::chrono::steady_clock;

namespace {

// Puts the body's length in front as four bytes, highest first, the form next() takes apart: a
// body of 300 bytes starts with 0, 0, 1, 44.
std::string frame(const std::string& body) {
  uint32_t n = uint32_t(body.size());
  return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + body;
}

bool writeAll(int fd, const std::string& bytes) {
  for (size_t at = 0; at < bytes.size();) {
    // MSG_NOSIGNAL makes a write to a closed connection fail here instead of raising SIGPIPE,
    // which would end the process. A send may take only part of the bytes, hence the loop.
    ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += size_t(n);
  }
  return true;
}

std::string field(const json::object& o, const char* key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

}  // namespace

Result<std::unique_ptr<control>> control::Dial(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errs::New("clientfault: socket: " + std::string(std::strerror(errno)));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The struct is zeroed and its last byte is left alone, so the path stays terminated.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // close() may overwrite errno, so it is saved for the message.
    int err = errno;
    ::close(fd);
    return errs::New("clientfault: connect " + path + ": " + std::strerror(err));
  }
  return std::unique_ptr<control>(new control(fd));
}

control::~control() { ::close(fd_); }

// Returns the request's id without waiting for the answer. params goes into the body as it is and
// must already be valid JSON; the method is escaped here.
Result<uint64_t> control::send(const std::string& method, const std::string& params) {
  uint64_t id = ++nextID_;
  std::string body = "{\"id\":" + std::to_string(id) + ",\"method\":" + json::serialize(json::string(method));
  if (!params.empty()) body += ",\"params\":" + params;
  body += "}";
  if (!writeAll(fd_, frame(body))) return errs::New("clientfault: the engine closed the connection");
  return id;
}

// Returns the next answer on the connection, whichever request it belongs to. Nothing comes back
// both when the limit passes and when the connection ends, so a caller can't tell the two apart.
std::optional<answer> control::next(std::chrono::milliseconds limit) {
  auto deadline = clock::now() + limit;
  for (;;) {
    // Buffered bytes are looked at before the clock, so even a limit of zero yields an answer that
    // has already arrived. One read may bring half a frame or several; what is left stays in in_
    // for the next round or call.
    if (in_.size() >= 4) {
      uint32_t n = uint32_t(uint8_t(in_[0])) << 24 | uint32_t(uint8_t(in_[1])) << 16 |
                   uint32_t(uint8_t(in_[2])) << 8 | uint32_t(uint8_t(in_[3]));
      if (in_.size() >= 4 + size_t(n)) {
        std::string body = in_.substr(4, n);
        in_.erase(0, 4 + size_t(n));
        boost::system::error_code ec;
        auto v = json::parse(body, ec);
        if (ec || !v.is_object()) return answer{0, "UNPARSED", body, ""};
        auto& o = v.as_object();
        // Events answer no request; reading goes on under the same deadline.
        if (o.contains("event")) continue;
        answer a;
        if (auto* id = o.if_contains("id"); id && id->is_number()) a.id = id->to_number<uint64_t>();
        if (auto* e = o.if_contains("error"); e && e->is_object()) {
          a.code = field(e->as_object(), "code");
          a.message = field(e->as_object(), "message");
        }
        if (auto* r = o.if_contains("result")) a.result = json::serialize(*r);
        return a;
      }
    }
    // Counted in whole milliseconds: a remainder below 1 ms is zero and ends the wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, int(left.count())) <= 0) continue;
    char buf[65536];
    ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got <= 0) return std::nullopt;
    in_.append(buf, size_t(got));
  }
}

// Sends one request and reads until its own id comes back. Answers to other requests are dropped
// on the way, so don't use it on a connection where earlier sends still wait for theirs.
answer control::call(const std::string& method, const std::string& params, std::chrono::milliseconds limit) {
  auto id = send(method, params);
  if (!id) return answer{0, "CLOSED", id.error().Message(), ""};
  auto deadline = clock::now() + limit;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
    auto a = next(std::max(left, 0ms));
    if (!a) return answer{*id, "TIMEOUT", method + " was not answered within the limit", ""};
    if (a->id == *id) return *a;
  }
}

// Asks at least once, even with a limit of zero. The needle is searched in the result as
// serialized again by next(), without spaces: "active":true matches, "active": true does not.
bool answersWith(control& c, const std::string& method, const std::string& needle, std::chrono::milliseconds limit) {
  auto deadline = clock::now() + limit;
  do {
    if (c.call(method).result.find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  } while (clock::now() < deadline);
  return false;
}

// The same number gives the same change. Seven shares no factor with 2 or 3, so successive changes
// of a kind carry different values: the carrier target is 3, 4, 5 for i = 3, 10, 17, and the fail
// mode is closed for 6 and open for 13.
change changeAt(int i, const std::string& node, uint16_t proxyPort) {
  std::string n = std::to_string(i), odd = i % 2 ? "true" : "false";
  json::string id(node);
  switch (i % 7) {
    case 0:
      return {"rule", "rules.create",
              R"({"id":"c)" + n + R"(","domains":["c)" + n + R"(.unused.test"],"action":"direct"})"};
    case 1:
      return {"label", "nodes.update", "{\"id\":" + json::serialize(id) + ",\"label\":\"label " + n + "\"}"};
    case 2:
      // The remainder keeps the last octet within 1 to 200: i = 9 gives 192.0.2.10.
      return {"dns server", "dns.servers.update",
              R"({"id":"spare","label":"spare )" + n + R"(","address":"192.0.2.)" + std::to_string(1 + i % 200) +
                  R"(","transport":"udp","path":"direct"})"};
    case 3:
      return {"carrier override", "nodes.update",
              "{\"id\":" + json::serialize(id) + ",\"carriers\":{\"target\":" + std::to_string(3 + i % 3) + "}}"};
    case 4:
      return {"proxy address", "settings.update",
              R"({"inbound.listen":"127.0.0.1:)" + std::to_string(proxyPort + i % 2) + "\"}"};
    case 5:
      return {"memory budget", "settings.update", R"({"memory.budgetMiB":)" + std::to_string(192 + 64 * (i % 3)) + "}"};
    default:
      return {"fail mode", "settings.update", std::string(R"({"tunnel.failMode":")") + (i % 2 ? "open" : "closed") +
                                                  "\"}"};
  }
}

// Sends and reads on one thread. An answer that is late or an error still counts as answered, but
// is also listed as a problem. perSecond must be above zero.
pacedRun pacedChanges(const std::string& socket, int n, double perSecond, const std::string& node,
                      uint16_t proxyPort, std::chrono::milliseconds answerWithin) {
  pacedRun out;
  auto c = control::Dial(socket);
  if (!c) {
    out.problems.push_back(c.error().Message());
    return out;
  }
  struct sent {
    change ch;
    clock::time_point at;
  };
  std::map<uint64_t, sent> waiting;
  auto every = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1.0 / perSecond));
  auto start = clock::now();
  auto take = [&](const answer& a) {
    auto it = waiting.find(a.id);
    if (it == waiting.end()) return;
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - it->second.at);
    out.slowest = std::max(out.slowest, took);
    out.answered++;
    if (!a.ok() || took > answerWithin)
      out.problems.push_back(it->second.ch.kind + " (" + it->second.ch.params + "): " + a.code + " " + a.message +
                             " after " + std::to_string(took.count()) + " ms");
    waiting.erase(it);
  };
  for (int i = 0; i < n; i++) {
    // Each turn is counted from the start, not from the previous send, so a delay does not push
    // back later changes: at 20 per second, change 10 is due after 500 ms.
    auto due = start + i * every;
    // Answers are read while waiting for the next change's turn.
    while (clock::now() < due) {
      // At least 1 ms, because next() returns at once on zero and the loop would spin through the
      // last fraction.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - clock::now());
      if (auto a = (*c)->next(std::max(left, 1ms))) take(*a);
    }
    auto ch = changeAt(i, node, proxyPort);
    auto id = (*c)->send(ch.method, ch.params);
    if (!id) {
      out.problems.push_back(id.error().Message());
      return out;
    }
    waiting[*id] = {ch, clock::now()};
  }
  // The extra five seconds let a late answer be reported with its time instead of as never
  // answered.
  auto deadline = clock::now() + answerWithin + 5s;
  while (!waiting.empty() && clock::now() < deadline) {
    if (auto a = (*c)->next(1s)) take(*a);
  }
  for (auto& [id, s] : waiting) out.problems.push_back(s.ch.kind + " was never answered");
  return out;
}

stormRun storm(const std::string& socket, int n, const std::string& node, uint16_t proxyPort,
               std::chrono::milliseconds limit) {
  // The server runs at most 32 requests of a client at once and answers
  // the rest BUSY: every connection carries 50 of the storm, so each gets
  // some. 200 over four keep 128 changes in flight, twice what the engine's
  // mailbox holds.
  const int conns = std::max(1, n / 50);
  // A multiple of seven, so the burst begins with a rule like a paced run does: its first rule is
  // c700000.
  constexpr int stormFirst = 7 * 100000;
  stormRun out;
  std::vector<std::unique_ptr<control>> cs;
  for (int k = 0; k < conns; k++) {
    auto c = control::Dial(socket);
    if (!c) {
      out.other.push_back(c.error().Message());
      return out;
    }
    cs.push_back(std::move(*c));
  }
  std::vector<int> waiting(conns, 0);
  auto start = clock::now();
  for (int i = 0; i < n; i++) {
    // Numbered apart from the paced changes' rules.
    auto ch = changeAt(stormFirst + i, node, proxyPort);
    if (cs[i % conns]->send(ch.method, ch.params)) waiting[i % conns]++;
    else out.other.push_back("a request was not sent");
  }
  std::mutex mu;
  std::vector<std::thread> readers;
  for (int k = 0; k < conns; k++) {
    readers.emplace_back([&, k] {
      // Counted from before the first send, so the limit covers the sending too.
      auto deadline = start + limit;
      while (waiting[k] > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
        auto a = left.count() > 0 ? cs[k]->next(left) : std::nullopt;
        // Taken only after next() returns, so readers wait for answers in parallel. It guards out;
        // waiting[k] and cs[k] belong to reader k alone by now.
        std::lock_guard lock(mu);
        if (!a) {
          out.other.push_back(std::to_string(waiting[k]) + " changes were not answered");
          return;
        }
        waiting[k]--;
        if (a->ok()) out.ok++;
        else if (a->code == "BUSY") out.busy++;
        else out.other.push_back(a->code + ": " + a->message);
      }
    });
  }
  for (auto& t : readers) t.join();
  out.took = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now() - start);
  return out;
}

// Reads the files directly, without the engine. If engine.json does not decode, secrets stays
// empty, and afterKill then reports the known secrets as changed.
kept keptOf(const std::string& dir) {
  kept k;
  k.deviceKey = rt::testing::ReadText(dir + "/device.key");
  auto st = engine::decodeState(rt::testing::ReadText(dir + "/" + std::string(engine::stateFile))).first;
  k.lastTimestamp = st.LastTimestamp;
  k.revoked = st.Revoked;
  auto doc = config::decode(rt::testing::ReadText(dir + "/engine.json"));
  if (doc)
    for (const auto& n : doc->Nodes)
      if (auto l = n.Link()) {
        const auto& key = l->Secret.Reveal();
        k.secrets[n.ID] = std::string(key.begin(), key.end());
      }
  return k;
}

// Call it with the engine dead and before the next one starts: the lock is tried without waiting
// and released at once. An empty list means that nothing was lost.
std::vector<std::string> afterKill(const std::string& dir, kept& before) {
  std::vector<std::string> bad;
  auto lock = engine::LockData(dir, 0ms);
  if (!lock) bad.push_back("the lock is held: " + lock.error().Message());
  else lock->Release();
  // The source is checked too, so a configuration loaded from anywhere but engine.json counts as
  // damage.
  auto loaded = config::LoadLevel(dir, 0);
  if (!loaded.Problem.empty() || loaded.Source != "engine.json")
    bad.push_back("engine.json is not whole: " + loaded.Problem);
  if (rt::testing::ReadText(dir + "/device.key") != before.deviceKey) bad.push_back("device.key changed");
  auto [st, dropped] = engine::decodeState(rt::testing::ReadText(dir + "/" + std::string(engine::stateFile)));
  if (dropped) bad.push_back("state.json lost " + std::to_string(dropped) + " items");
  if (st.LastTimestamp < before.lastTimestamp)
    bad.push_back("the state's timestamp went back from " + std::to_string(before.lastTimestamp) + " to " +
                  std::to_string(st.LastTimestamp));
  // Only revocations in the snapshot are required; newer ones are no problem.
  for (const auto& [id, marker] : before.revoked) {
    auto it = st.Revoked.find(id);
    if (it == st.Revoked.end() || it->second != marker) bad.push_back("the revocation of " + id + " was lost");
  }
  auto now = keptOf(dir);
  for (const auto& [id, secret] : before.secrets)
    if (now.secrets[id] != secret) bad.push_back("the access secret of node " + id + " changed");
  // Raises the bar for the next kill: after 100 and then 140, a later 120 is reported. The rest of
  // the snapshot stays as first taken.
  before.lastTimestamp = std::max(before.lastTimestamp, st.LastTimestamp);
  return bad;
}

std::vector<std::string> staleCapture(const netnstest::Namespace& ns) {
  std::vector<std::string> bad;
  auto text = [](const Result<std::string>& r) { return r ? *r : r.error().Message(); };
  auto links = text(ns.IP("-o link show"));
  // The punctuation around the name keeps an adapter such as vrx0 from matching; the @ form is how
  // ip prints a link with a peer.
  if (links.find(": vrx:") != std::string::npos || links.find(": vrx@") != std::string::npos)
    bad.push_back("the adapter is left: " + links);
  // Without -6, ip lists only IPv4 routes, so both families are asked for.
  auto routes = text(ns.IP("route show")) + text(ns.IP("-6 route show"));
  if (routes.find("dev vrx ") != std::string::npos || routes.find("dev vrx\n") != std::string::npos)
    bad.push_back("capture routes are left: " + routes);
  auto tables = text(ns.Run("nft list tables"));
  if (tables.find("vrx-capture-") != std::string::npos) bad.push_back("an nftables table is left: " + tables);
  return bad;
}

// Gives the first line of dig's short output, which for an alias is the alias's target and not an
// address. A failed command and an empty answer both give an empty string.
std::string digA(const netnstest::Namespace& ns, const std::string& server, const std::string& name) {
  auto r = ns.Run("dig +short +time=2 +tries=2 A @" + server + " " + name);
  if (!r) return "";
  auto line = r->substr(0, r->find('\n'));
  return line;
}

}  // namespace vrx::clientfault
