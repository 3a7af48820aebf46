// DNS servers of the adapter. Where systemd-resolved runs it is told over
// D-Bus, per link, and forgets them by itself when the interface goes; a
// machine without it keeps its resolver configuration untouched.
#include <systemd/sd-bus.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "engine/internal/tun/tun.h"

namespace vrx::tun {

namespace {

constexpr const char* resolvedService = "org.freedesktop.resolve1";
constexpr const char* resolvedPath = "/org/freedesktop/resolve1";
constexpr const char* resolvedManager = "org.freedesktop.resolve1.Manager";
// Present while systemd-resolved runs.
constexpr const char* resolvedSocket = "/run/systemd/resolve/io.systemd.Resolve";

// r is a negative errno from sd-bus. A set error gives the text, with ErrAccessDenied wrapped in
// front when access was refused; without one, -13 goes to failure as errno 13.
Error busFailure(std::string_view op, int r, const sd_bus_error* e) {
  bool denied = r == -EACCES || r == -EPERM || (e && sd_bus_error_has_name(e, SD_BUS_ERROR_ACCESS_DENIED));
  if (e && sd_bus_error_is_set(e)) {
    // A set error has a name but may lack a message.
    auto text = errs::New(e->message ? e->message : e->name);
    if (denied) return errs::Errorf("%w: %s: %w", ErrAccessDenied, op, text);
    return errs::Errorf("tun: %s: %w", op, text);
  }
  return failure(op, -r);
}

class resolvedDNS final : public DNSConfigurator {
 public:
  // Builds the arguments ia(iay): the interface index, then one struct of family and raw address
  // bytes per server, 4 bytes for IPv4 and 16 for IPv6. Once a step leaves r negative, the later
  // ones are skipped, so control reaches the single cleanup at the end whatever failed.
  Error SetDNS(uint32_t index, const std::string&, std::span<const Addr> servers) override {
    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0) return busFailure("connecting to the system bus", r, nullptr);
    sd_bus_message* m = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    r = sd_bus_message_new_method_call(bus, &m, resolvedService, resolvedPath, resolvedManager, "SetLinkDNS");
    if (r >= 0) r = sd_bus_message_append(m, "i", static_cast<int32_t>(index));
    if (r >= 0) r = sd_bus_message_open_container(m, 'a', "(iay)");
    for (size_t i = 0; r >= 0 && i < servers.size(); i++) {
      r = sd_bus_message_open_container(m, 'r', "iay");
      const Addr& a = servers[i];
      if (r >= 0) r = sd_bus_message_append(m, "i", a.is_v4() ? AF_INET : AF_INET6);
      if (a.is_v4()) {
        auto b = a.to_v4().to_bytes();
        if (r >= 0) r = sd_bus_message_append_array(m, 'y', b.data(), b.size());
      } else {
        auto b = a.to_v6().to_bytes();
        if (r >= 0) r = sd_bus_message_append_array(m, 'y', b.data(), b.size());
      }
      if (r >= 0) r = sd_bus_message_close_container(m);
    }
    if (r >= 0) r = sd_bus_message_close_container(m);
    if (r >= 0) r = sd_bus_call(bus, m, 0, &err, &reply);
    Error out;
    // The error text is read here, before err is freed. The unref calls accept null, for a message
    // never made or a reply never received.
    if (r < 0) out = busFailure("SetLinkDNS", r, &err);
    sd_bus_error_free(&err);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(m);
    sd_bus_flush_close_unref(bus);
    return out;
  }

  Error Flush() override {
    sd_bus* bus = nullptr;
    int r = sd_bus_open_system(&bus);
    if (r < 0) return busFailure("connecting to the system bus", r, nullptr);
    sd_bus_error err = SD_BUS_ERROR_NULL;
    r = sd_bus_call_method(bus, resolvedService, resolvedPath, resolvedManager, "FlushCaches", &err, nullptr, "");
    Error out;
    if (r < 0) out = busFailure("FlushCaches", r, &err);
    sd_bus_error_free(&err);
    sd_bus_flush_close_unref(bus);
    return out;
  }
};

}  // namespace

Error RecordingDNS::SetDNS(uint32_t index, const std::string&, std::span<const Addr> servers) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(set_.begin(), set_.end(), [&](const auto& e) { return e.first == index; });
  // The caller's span is only borrowed, so the list is copied to outlive the call; a second call
  // for the same index replaces the first list.
  std::vector<Addr> list(servers.begin(), servers.end());
  if (it == set_.end()) {
    set_.emplace_back(index, std::move(list));
  } else {
    it->second = std::move(list);
  }
  return {};
}

Error RecordingDNS::Flush() {
  std::lock_guard lock(mu_);
  flushes_++;
  return {};
}

// Returns a copy, so the caller can read it after the lock is released; an index never set gives
// an empty list.
std::vector<Addr> RecordingDNS::Servers(uint32_t index) const {
  std::lock_guard lock(mu_);
  for (const auto& e : set_) {
    if (e.first == index) return e.second;
  }
  return {};
}

int RecordingDNS::Flushes() const {
  std::lock_guard lock(mu_);
  return flushes_;
}

// The choice is made anew at each call. A resolvedDNS keeps no state and can be made each time,
// while the recorder is one shared object, so its lists and flush count last between calls.
std::shared_ptr<DNSConfigurator> SystemDNS() {
  if (::access(resolvedSocket, F_OK) == 0) return std::make_shared<resolvedDNS>();
  static const auto recording = std::make_shared<RecordingDNS>();
  return recording;
}

}  // namespace vrx::tun
