/*
 * Talks to the service manager in JSON objects, one per line, over a Unix stream socket. Each
 * operation builds a request, call() writes it and blocks until one answer line is there, and the
 * answer's "error" number becomes the returned Error. A connection holds its descriptor and the
 * bytes read past the last answer, without a lock, so one thread at a time may use it. The same
 * status encoding also serves the lines exchanged on a service's own control socket.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/service/manager.h"

namespace vrx::service {

namespace json = boost::json;

namespace {

// Longest answer line the manager gives.
constexpr size_t maxManagerLine = 64 << 10;

class managerCategoryImpl final : public std::error_category {
 public:
  const char* name() const noexcept override { return "service manager"; }
  // A number outside the enum falls through to the generic text: 1053 gives "service manager error
  // 1053".
  std::string message(int c) const override {
    switch (managerErrno(c)) {
      case managerErrno::accessDenied: return "Access is denied.";
      case managerErrno::invalidControl: return "The requested control is not valid for this service.";
      case managerErrno::alreadyRunning: return "An instance of the service is already running.";
      case managerErrno::doesNotExist: return "The specified service does not exist as an installed service.";
      case managerErrno::cannotAcceptNow: return "The service cannot accept control messages at this time.";
      case managerErrno::notActive: return "The service has not been started.";
      case managerErrno::markedForDelete: return "The specified service has been marked for deletion.";
      case managerErrno::exists: return "The specified service already exists.";
    }
    return "service manager error " + std::to_string(c);
  }
};

// The keys here must match those in statusFrom, which reads a missing key as 0 instead of failing.
json::object statusObject(const serviceStatus& s) {
  return {{"state", int(s.state)},          {"accepts", s.accepts},       {"exit", s.exitCode},
          {"specific", s.specific},         {"checkpoint", s.checkpoint}, {"waitHint", s.waitHint}};
}

// Lenient by design of its callers: an absent key or a value that is no integer gives 0. Other
// integers are cut to 32 bits, so -1 becomes 4294967295 and 4294967297 becomes 1.
uint32_t u32(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  if (!v) return 0;
  if (auto* i = v->if_int64()) return uint32_t(*i);
  if (auto* u = v->if_uint64()) return uint32_t(*u);
  return 0;
}

// A missing "state" gives 0, which is none of the named states, not the struct's default of
// stopped.
serviceStatus statusFrom(const json::object& o) {
  serviceStatus s;
  s.state = serviceState(u32(o, "state"));
  s.accepts = u32(o, "accepts");
  s.exitCode = u32(o, "exit");
  s.specific = u32(o, "specific");
  s.checkpoint = u32(o, "checkpoint");
  s.waitHint = u32(o, "waitHint");
  return s;
}

// The error_code overload keeps bad JSON from throwing. Valid JSON that is not an object, such as
// an array, is refused too.
Result<json::object> parseObject(std::string_view line) {
  boost::system::error_code ec;
  json::value v = json::parse(line, ec);
  if (ec || !v.is_object()) return errs::New("vrx-service: service manager: malformed message");
  return v.as_object();
}

}  // namespace

// Error codes compare equal only when they share the same category object, so there must be just
// this one instance.
const std::error_category& ManagerCategory() noexcept {
  static const managerCategoryImpl c;
  return c;
}
std::error_code make_error_code(managerErrno e) noexcept { return {int(e), ManagerCategory()}; }

std::string managerSocket() {
  const char* p = std::getenv("VRX_SERVICE_MANAGER");
  // An empty variable counts as unset.
  return p && *p ? p : defaultManagerSocket;
}

Result<manager> manager::connect(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Keeps one byte for the terminating zero, which the zeroed addr supplies: with Linux's 108-byte
  // sun_path the longest path is 107 bytes.
  if (path.size() >= sizeof addr.sun_path) return errs::PathError(ENAMETOOLONG, "connect", path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errs::Errno(errno);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return errs::PathError(e, "connect", path);
  }
  return manager(fd);
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs
// here.
manager::manager(manager&& o) noexcept : fd_(std::exchange(o.fd_, -1)), buffered_(std::move(o.buffered_)) {}
manager& manager::operator=(manager&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    buffered_ = std::move(o.buffered_);
  }
  return *this;
}
manager::~manager() {
  if (fd_ >= 0) ::close(fd_);
}

// Answers are paired with requests by order alone: one line is written, then the next line read is
// taken as its answer. Both directions retry after a signal.
Result<std::string> manager::call(const std::string& request) {
  std::string line = request + "\n";
  for (size_t off = 0; off < line.size();) {
    // A stream socket may take only part of the line, hence the offset. MSG_NOSIGNAL turns a
    // vanished peer into an EPIPE error instead of a signal that would end the process.
    ssize_t n = ::send(fd_, line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errs::Errno(errno);
    off += size_t(n);
  }
  for (;;) {
    // Looked for before reading, since an earlier recv may already have brought the line; what
    // follows the newline stays for the next call.
    if (auto nl = buffered_.find('\n'); nl != std::string::npos) {
      std::string answer = buffered_.substr(0, nl);
      buffered_.erase(0, nl + 1);
      return answer;
    }
    // Checked only while no newline has been found, before each read. A buffer of exactly 65536
    // bytes still gets one more read of up to 4096, so it can reach 69632 before the call gives
    // up.
    if (buffered_.size() > maxManagerLine) return errs::New("vrx-service: service manager: answer too long");
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errs::Errno(errno);
    // The manager closed the connection before a full line came, which is reported as a reset.
    if (n == 0) return errs::Errno(ECONNRESET);
    buffered_.append(buf, size_t(n));
  }
}

namespace {

// The answer's error number as an error; empty for success.
Error answerError(const json::object& o) {
  // An answer without an "error" key counts as success.
  if (u32(o, "error") == 0) return {};
  return errs::FromCode(make_error_code(managerErrno(u32(o, "error"))));
}

}  // namespace

// Three kinds of failure come back: a socket error, a malformed answer and the manager's own
// number. Only the last compares equal to a managerErrno.
Error manager::send(const std::string& request) {
  auto answer = call(request);
  if (!answer) return answer.error();
  auto o = parseObject(*answer);
  if (!o) return o.error();
  return answerError(*o);
}

Error manager::create(const std::string& name, const serviceConfig& c) {
  return send(json::serialize(json::object{{"op", "create"}, {"name", name}, {"binary", c.binary}, {"display", c.display},
                                 {"startType", c.startType}, {"account", c.account}}));
}
Error manager::configure(const std::string& name, const serviceConfig& c) {
  return send(json::serialize(json::object{{"op", "config"}, {"name", name}, {"binary", c.binary}, {"display", c.display},
                                 {"startType", c.startType}, {"account", c.account}}));
}
Error manager::setRecovery(const std::string& name, const recovery& r) {
  json::array restarts;
  // Sent as milliseconds, whereas reset goes out in seconds.
  for (auto d : r.restarts) restarts.push_back(d.count());
  return send(json::serialize(json::object{{"op", "recovery"}, {"name", name}, {"restarts", restarts}, {"reset", r.reset.count()}}));
}
Error manager::setFailureFlag(const std::string& name, bool on) {
  return send(json::serialize(json::object{{"op", "failureFlag"}, {"name", name}, {"on", on}}));
}
Error manager::setPreshutdown(const std::string& name, std::chrono::milliseconds timeout) {
  return send(json::serialize(json::object{{"op", "preshutdown"}, {"name", name}, {"ms", timeout.count()}}));
}
Error manager::setSecurity(const std::string& name, const winacl::Acl& dacl) {
  json::array entries;
  for (const auto& e : dacl.Entries) {
    // Entries keep their order; a type other than Allow is sent as "allow": false.
    entries.push_back(json::object{{"allow", e.Type == winacl::AceType::Allow}, {"sid", e.Sid}, {"mask", e.Mask}});
  }
  return send(json::serialize(json::object{{"op", "security"}, {"name", name}, {"dacl", entries}}));
}
Error manager::start(const std::string& name) { return send(json::serialize(json::object{{"op", "start"}, {"name", name}})); }
Error manager::control(const std::string& name, int code, uint32_t eventType) {
  return send(json::serialize(json::object{{"op", "control"}, {"name", name}, {"code", code}, {"eventType", eventType}}));
}
Error manager::remove(const std::string& name) { return send(json::serialize(json::object{{"op", "delete"}, {"name", name}})); }

Result<serviceStatus> manager::query(const std::string& name) {
  auto answer = call(json::serialize(json::object{{"op", "query"}, {"name", name}}));
  if (!answer) return answer.error();
  auto o = parseObject(*answer);
  if (!o) return o.error();
  // Has to come before statusFrom, which would turn an error answer without status fields into a
  // status full of zeros.
  if (auto err = answerError(*o)) return err;
  return statusFrom(*o);
}

Result<std::optional<int>> serviceControlFd() {
  const char* v = std::getenv(serviceControlEnv);
  if (!v || !*v) return std::optional<int>{};
  char* end = nullptr;
  long fd = std::strtol(v, &end, 10);
  struct stat st {};
  // The whole value must be a number, so "7x" is refused. Descriptors 0 to 2 are the standard
  // streams, and the upper bound of 1048576 keeps the casts to int in range. fstat then tells
  // whether the descriptor is open and a socket.
  if (*end != '\0' || fd < 3 || fd > 1 << 20 || ::fstat(int(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    return errs::Errorf("%s=%s names no inherited socket", serviceControlEnv, v);
  }
  return std::optional<int>(int(fd));
}

std::string statusLine(const serviceStatus& s) { return json::serialize(statusObject(s)) + "\n"; }

Result<serviceStatus> parseStatusLine(std::string_view line) {
  auto o = parseObject(line);
  if (!o) return o.error();
  return statusFrom(*o);
}

std::string controlLine(const controlRequest& c) {
  // The status is written for every control, not just for interrogate.
  return json::serialize(json::object{{"control", c.code}, {"eventType", c.eventType}, {"status", statusObject(c.status)}}) +
         "\n";
}

Result<controlRequest> parseControl(std::string_view line) {
  auto o = parseObject(line);
  if (!o) return o.error();
  controlRequest c;
  c.code = int(u32(*o, "control"));
  c.eventType = u32(*o, "eventType");
  // Without a status object the request keeps the default status, which is stopped.
  if (auto* s = o->if_contains("status"); s && s->is_object()) c.status = statusFrom(s->as_object());
  return c;
}

}  // namespace vrx::service
