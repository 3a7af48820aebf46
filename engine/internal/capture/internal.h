// The records behind the capture's associations, echo slots and DNS
// queries; private to the package.
#pragma once

#include <string>
#include <unordered_set>

#include "engine/internal/capture/capture.h"

namespace vrx::capture {

IPAddr fromWire(const wire::IP& ip);

struct heldDatagram {
  bufpool::Buffer buf;
  wire::Addr dst;
};

struct stringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

enum assocState : uint8_t { assocOpening = 0, assocOpen = 1, assocRefused = 2, assocClosed = 3 };

// One application socket's association: its datagrams go to one upstream
// of the engine's router, which decides each by its own destination;
// replies come back here. The upstream and the router may keep it past its
// end (it then refuses replies), so it holds the capture.
class association final : public inbound::Replier, public std::enable_shared_from_this<association> {
 public:
  association(std::shared_ptr<Capture> c, sockKey app, sockKey listener);

  bool Reply(const wire::RawAddr& src, std::span<const uint8_t> payload) override;

  // The reader's destination of a datagram, through a one-entry cache;
  // none (counted) when it is a fake address without a usable name.
  std::optional<wire::Addr> dest(const IPAddr& a, uint16_t port, int64_t now);
  // The same without the cache, for other tasks.
  std::optional<wire::Addr> lookupDest(const IPAddr& a, uint16_t port);
  void send(const wire::Addr& dst, std::span<const uint8_t> payload, int64_t now);
  void end();

  const std::shared_ptr<Capture> c;
  const sockKey app;
  const sockKey listener;
  Context ctx;
  rt::CancelFunc cancel;
  std::atomic<int64_t> last{0};
  std::atomic<bool> ended{false};

  // Guarded by the capture's amu_.
  std::list<std::shared_ptr<association>>::iterator lruIt;
  bool inTable = false;

 private:
  struct nameOfResult {
    std::string name;
    bool fake = false;
    bool usable = false;
  };
  nameOfResult nameOf(const IPAddr& a);
  std::optional<wire::Addr> destOf(const IPAddr& a, uint16_t port, const nameOfResult& r);
  void label(const std::string& name);
  bool holdLocked(const wire::Addr& dst, std::span<const uint8_t> payload);
  size_t releaseHeldLocked();
  asio::awaitable<void> open();
  void abandon(inbound::DatagramsPtr dg, bufpool::Buffer sending);
  void release(bufpool::Buffer b);

  std::mutex mu_;
  assocState state_ = assocOpening;
  bool opening_ = false;
  bool closeWanted_ = false;
  int64_t retryAt_ = 0;
  inbound::DatagramsPtr dg_;
  std::array<heldDatagram, heldPerAssociation> held_;
  size_t nheld_ = 0;

  std::shared_mutex namesMu_;
  std::unordered_set<std::string, stringHash, std::equal_to<>> names_;

  // The reader's cache.
  IPAddr destIP_;
  bool destSet_ = false;
  nameOfResult dest_;
  int64_t destAt_ = 0;
};

// One echo request in progress; made once with the capture.
struct echoSlot {
  Capture* c = nullptr;
  bufpool::Buffer pkt;
  size_t l4 = 0;
  size_t end = 0;
  bool v6 = false;
  uint8_t ttl = 0;
  IPAddr app;
  IPAddr dst;
  std::string name;

  void complete(const outbound::EchoReply& r);
  void echoError(const outbound::EchoReply& r);
};

// One UDP query in flight to the DNS server.
struct dnsUDPSlot {
  Capture* c = nullptr;
  sockKey app;
  sockKey server;
  void answer(std::span<const uint8_t> a);
};

struct heldQuery {
  sockKey server;
  bufpool::Buffer buf;
};

// The queries of one application socket held until its process is known.
struct dnsWait {
  std::array<heldQuery, heldQueries> held;
  size_t n = 0;
  // The query taken out to wait for the decision still counts against the
  // limit, so that a socket never has more than heldQueries waiting.
  bool settling = false;
};

}  // namespace vrx::capture
