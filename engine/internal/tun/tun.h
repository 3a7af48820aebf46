// The capture's packet device: a TUN interface of the kernel, opened with its
// addresses and DNS servers in place, that hands received IP packets to a
// callback in batches and sends packets from any thread without a lock.
// Every packet is one whole IPv4 or IPv6 packet with no link header.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "engine/internal/errs/errs.h"
#include "engine/internal/logx/logger.h"
#include "engine/internal/rt/signal.h"

namespace vrx::tun {

namespace asio = boost::asio;
using Addr = asio::ip::address;

inline const Error ErrClosed = errs::New("tun: device closed");
inline const Error ErrRingFull = errs::New("tun: send ring full");
inline const Error ErrTooLarge = errs::New("tun: packet larger than the MTU");
inline const Error ErrAccessDenied = errs::New("tun: requires administrator");
inline const Error ErrDLLMissing = errs::New("tun: /dev/net/tun missing");
inline const Error ErrUnsupported = errs::New("tun: not supported on this platform");
inline const Error ErrInvalidOptions = errs::New("tun: invalid options");
// The kernel made the interface but would not take its offload settings;
// the same Open without Offload may still succeed.
inline const Error ErrOffloadRefused = errs::New("tun: offload refused");
// Only ever wrapped under the operation that met it.
inline const Error errIPv6Disabled = errs::New("IPv6 is disabled on the interface");

// Linux interface names hold at most 15 bytes.
inline constexpr size_t maxNameBytes = 15;
inline constexpr int minMTU = 1280;
inline constexpr int maxMTU = 65535;
inline constexpr size_t maxDNSServers = 8;
inline constexpr int maxBatch = 128;
inline constexpr uint64_t closing = uint64_t{1} << 62;
inline constexpr const char* defaultDevicePath = "/dev/net/tun";

// An address with a prefix length. The zero value (Bits -1) is no prefix.
struct Prefix {
  Addr Address;
  int Bits = -1;

  bool IsZero() const { return Bits < 0; }
  // A length that fits the address's family.
  bool IsValid() const { return Bits >= 0 && Bits <= (Address.is_v4() ? 32 : 128); }
  // The prefix with its host bits cleared.
  Prefix Masked() const;
  std::string String() const;
};

// "10.1.2.3/8", "fd00::1/64"; an error for anything else.
Result<Prefix> ParsePrefix(std::string_view text);

struct Options {
  std::string Name;
  int MTU = 0;
  // Required; the on-link prefix length comes with it.
  Prefix Addr4;
  // The zero prefix means no IPv6.
  Prefix Addr6;
  std::vector<Addr> DNS;
  // The clone device of the kernel's TUN driver; empty means /dev/net/tun.
  std::string DevicePath;
  // Checksum and TCP segmentation offload: the kernel hands over TCP
  // super-segments of up to 64 KiB and takes large segments back (see
  // offload.h).
  bool Offload = false;
  logx::Logger* Log = nullptr;
};

// The checks Open makes before touching the system; the first failure,
// wrapping ErrInvalidOptions.
Error validate(const Options& o);

// Neither unspecified, multicast nor loopback.
bool usableAddr(const Addr& a);

// What the capture needs of a packet device.
class Device {
 public:
  // A packet, and whether the system vouches for its TCP or UDP checksum
  // (see offload.h): a TCP one may then hold a partial sum.
  using PacketFn = std::function<void(std::span<const uint8_t>, bool checked)>;
  virtual ~Device() = default;
  // Wakes and waits for the calls in progress, then releases the device.
  // Never gives an error; later calls do nothing.
  virtual asio::awaitable<Error> Close() = 0;
  virtual int MTU() const = 0;
  // Waits until a packet is there and hands up to maxBatch packets to fn,
  // one by one; each view is valid only during its call. Called from one
  // task at a time, on the device's loop.
  virtual asio::awaitable<Error> Read(PacketFn fn) = 0;
  // Queues one packet for the system; safe from any thread.
  virtual Error Write(std::span<const uint8_t> packet) = 0;
  // Whether the device takes TCP packets longer than its MTU through
  // WriteSegments; Read may then hand over such packets too.
  virtual bool Offload() const { return false; }
  // Queues one IPv4 or IPv6 TCP packet of up to 64 KiB whose checksum the
  // system completes (the field is rewritten), cutting one with more than
  // segment payload bytes into segments of that size. Only where Offload()
  // is true.
  virtual Error WriteSegments(std::span<uint8_t> packet, uint16_t segment) { return ErrTooLarge; }
};

// Tells the system which DNS servers to use on an interface. The default
// asks systemd-resolved over D-Bus where it runs and otherwise only records
// the servers: /etc/resolv.conf is never rewritten, since a killed engine
// could not put it back.
class DNSConfigurator {
 public:
  virtual ~DNSConfigurator() = default;
  virtual Error SetDNS(uint32_t index, const std::string& name, std::span<const Addr> servers) = 0;
  virtual Error Flush() = 0;
};

// The system's: systemd-resolved when it runs, else the recording stand-in.
std::shared_ptr<DNSConfigurator> SystemDNS();

// Remembers what it was told (for systems without a resolver service, and
// for tests).
class RecordingDNS : public DNSConfigurator {
 public:
  Error SetDNS(uint32_t index, const std::string& name, std::span<const Addr> servers) override;
  Error Flush() override;
  std::vector<Addr> Servers(uint32_t index) const;
  int Flushes() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<uint32_t, std::vector<Addr>>> set_;
  int flushes_ = 0;
};

class Adapter final : public Device {
 public:
  ~Adapter() override;
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  asio::awaitable<Error> Close() override;
  int MTU() const override { return mtu_; }
  asio::awaitable<Error> Read(PacketFn fn) override;
  Error Write(std::span<const uint8_t> packet) override;
  bool Offload() const override { return offload_; }
  Error WriteSegments(std::span<uint8_t> packet, uint16_t segment) override;
  // Frames read whose offload header pointed outside the packet.
  uint64_t BadOffload() const { return badOffload_.load(std::memory_order_relaxed); }

  // Adds on-link routes through the adapter, metric 0; gives whether IPv6
  // routes are in place. A route that exists already counts as added.
  Result<bool> AddRoutes(std::span<const Prefix> prefixes);

  // The interface index; it serves as the interface's LUID on Linux.
  uint64_t LUID() const { return index_; }
  uint32_t Index() const { return index_; }
  const std::string& Name() const { return name_; }
  // The TUN driver's version is the kernel's.
  std::string DriverVersion() const { return version_; }
  // Writes refused because the kernel's queue was full.
  uint64_t RingFull() const { return ringFull_.load(std::memory_order_relaxed); }
  bool HasIPv6() const { return v6_; }

 private:
  friend Result<std::unique_ptr<Adapter>> Open(Options, asio::any_io_executor, std::shared_ptr<DNSConfigurator>);
  Adapter(asio::any_io_executor ex, int fd, int mtu, std::string name, logx::Logger& log);

  // Leaves the adapter when a call ends, also by an exception from a callback.
  struct use {
    Adapter* a;
    ~use() { a->release(); }
  };
  bool acquire();
  void release();
  Error configure(const Options& o, DNSConfigurator& dns);
  Result<void> addRoute(const Prefix& p);
  void teardown();
  Error writeFrame(std::span<const uint8_t> head, std::span<const uint8_t> packet);
  // Hands the frame of n bytes in buf_ on to fn; one whose offload header
  // is bad is counted and dropped.
  void handOn(size_t n, const PacketFn& fn);

  asio::any_io_executor ex_;
  asio::posix::stream_descriptor desc_;
  int fd_;
  int mtu_;
  std::string name_;
  logx::Logger& log_;
  std::atomic<uint64_t> users_{0};
  rt::Signal drained_;
  std::atomic<bool> closeOnce_{false};
  std::atomic<uint64_t> ringFull_{0};
  std::atomic<uint64_t> badOffload_{0};
  bool offload_ = false;
  uint32_t index_ = 0;
  std::string version_;
  bool v6_ = false;
  std::shared_ptr<DNSConfigurator> dns_;
  // Read's packet buffer: Read runs in one task at a time.
  std::vector<uint8_t> buf_;
  // Read's too: its last read found the queue empty, so the next Read
  // waits before it reads again.
  bool queueEmpty_ = false;
};

// Opens the TUN interface o.Name on the loop ex, with its MTU, addresses and
// DNS servers in place and its link up; on failure nothing stays open. dns
// defaults to SystemDNS().
Result<std::unique_ptr<Adapter>> Open(Options o, asio::any_io_executor ex,
                                      std::shared_ptr<DNSConfigurator> dns = nullptr);

// Flushes the system resolver's cache (systemd-resolved's, where it runs).
Error FlushSystemDNSCache();

// The rule for system errors: a refusal of privilege wraps ErrAccessDenied
// with the operation; anything else reads "tun: <op>: <error>".
Error failure(std::string_view op, int errnum);

}  // namespace vrx::tun
