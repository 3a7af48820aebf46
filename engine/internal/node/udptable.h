// The pending UDP handshakes: one entry per message 1 (by its digest), the
// answers kept for the client's retransmissions, and the cookies that a busy
// node asks for before it spends anything on a sender. It lives under the
// admission's lock and shares its rate table and statistics; nothing here
// does input or output.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "engine/internal/carrier/udpkeys.h"
#include "engine/internal/node/admission.h"
#include "engine/internal/rt/timesource.h"
#include "engine/internal/secret/secret.h"

namespace vrx::node {

using UDPAddr = asio::ip::udp::endpoint;
using Digest = std::array<uint8_t, 32>;

inline constexpr rt::Duration udpAnswerKeep = 10s;
inline constexpr rt::Duration udpResendGap = 100ms;
inline constexpr int udpResends = 8;
inline constexpr rt::Duration udpCookieEvery = 120s;
inline constexpr uint64_t udpCookiesPerSecond = 4096;
inline constexpr uint64_t udpCookiesPerPrefix = 16;
inline constexpr rt::Duration udpRespondWithin = 10s;

enum udpEntryState : uint8_t { udpWorking = 1, udpAnswered = 2, udpSilenced = 3, udpGone = 4 };
enum udpVerdictKind : uint8_t { udpDrop = 0, udpCookie = 1, udpResend = 2, udpStart = 3 };

struct udpEntry {
  Digest key{};
  UDPAddr from;
  admKey prefix;
  udpEntryState state = udpWorking;
  std::vector<uint8_t> msg2;
  rt::Duration answeredAt{0}, lastSent{0};
  int resent = 0;
  std::function<void()> cancel;
  udpEntry* prev = nullptr;
  udpEntry* next = nullptr;
};
using udpEntryPtr = std::shared_ptr<udpEntry>;

struct udpVerdict {
  udpVerdictKind kind = udpDrop;
  carrier::CookieBytes cookie{};
  std::vector<uint8_t> msg2;
  udpEntryPtr entry;
};

// What the table uses of its admission, the lock held: the shared rate
// table, the limits and the statistics.
class udpShared {
 public:
  virtual ~udpShared() = default;
  virtual bool closed() const = 0;
  virtual bool take(admKey k, rt::Duration now) = 0;
  virtual std::optional<rt::Duration> ahead(admKey k, rt::Duration now) const = 0;
  virtual rt::Duration halfSpent() const = 0;
  virtual int64_t preAuth() const = 0;
  virtual int64_t perPrefix() const = 0;
  virtual admissionStats& counts() = 0;
};

// The cookie of a client's address and port under secret: the first 16
// bytes of BLAKE2s-256 over the secret, the address as 16 bytes (IPv4
// mapped) and the port.
carrier::CookieBytes MakeCookie(const secret::Key& secret, const UDPAddr& client);

enum udpReadKind : uint8_t { udpReadJunk = 0, udpReadNotInit = 1, udpReadShort = 2, udpReadInit = 3 };

// A datagram of no carrier as the intake reads it. msg1 lies in the
// datagram, which is opened in place.
struct udpRead {
  udpReadKind kind = udpReadJunk;
  carrier::EchoBytes echo{};
  Digest key{};
  carrier::CookieBytes cookie{};
  std::span<const uint8_t> msg1;
};
udpRead readInit(const carrier::UDPKeys& keys, std::span<uint8_t> datagram);

// The intake's answers, never larger than the datagram they answer (size
// bytes) unless message 2 alone needs more.
Result<std::vector<uint8_t>> sealCookieAnswer(const carrier::UDPKeys& keys, size_t size, const carrier::EchoBytes& echo,
                                              const carrier::CookieBytes& cookie);
Result<std::vector<uint8_t>> sealResponseAnswer(const carrier::UDPKeys& keys, uint64_t nodeTime,
                                                std::span<const uint8_t> msg2, size_t size,
                                                const carrier::EchoBytes& echo);

// A random source for cookie secrets; the system's when absent.
using keySource = std::function<Result<secret::Key>()>;

class udpTable final : public admUDPTable {
 public:
  explicit udpTable(keySource keys = nullptr);
  ~udpTable() override;

  udpVerdict initLocked(udpShared& s, const UDPAddr& from, admKey prefix, rt::Duration now, const Digest& key,
                        const carrier::CookieBytes& cookie);
  // Only a working entry becomes answered (or silenced).
  bool answeredLocked(const udpEntryPtr& e, std::vector<uint8_t> msg2, rt::Duration now,
                      std::function<void()> cancel);
  void silencedLocked(const udpEntryPtr& e, rt::Duration now);
  void doneLocked(const udpEntryPtr& e) { removeLocked(e.get(), false); }

  void tickLocked(rt::Duration now) override;
  void closeLocked() override;
  int64_t pendingLocked() const override { return static_cast<int64_t>(entries_.size()); }

 private:
  struct digestHash {
    size_t operator()(const Digest& d) const noexcept {
      size_t h;
      std::memcpy(&h, d.data(), sizeof h);
      return h;
    }
  };
  bool cookieRequiredLocked(udpShared& s, admKey prefix, rt::Duration now) const;
  bool cookieValidLocked(const UDPAddr& from, const carrier::CookieBytes& cookie) const;
  udpVerdict cookieLocked(udpShared& s, const UDPAddr& from, admKey prefix, rt::Duration now);
  bool roomLocked(udpShared& s, admKey prefix);
  void removeLocked(udpEntry* e, bool cancel);
  void linkAnswered(udpEntry* e);
  void unlinkAnswered(udpEntry* e);
  void lowerPrefix(admKey k);
  void rotate(rt::Duration now);

  keySource keys_;
  std::unordered_map<Digest, udpEntryPtr, digestHash> entries_;
  std::unordered_map<admKey, int64_t, admKeyHash> prefixes_;
  udpEntry* head_ = nullptr;
  udpEntry* tail_ = nullptr;
  secret::Key secret_, previous_;
  rt::Duration rotatedAt_{0};
  int64_t cookieSecond_ = -1;
  uint64_t cookiesSent_ = 0;
  std::unordered_map<admKey, uint64_t, admKeyHash> cookiesByPrefix_;
};

}  // namespace vrx::node
