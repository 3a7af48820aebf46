// The machine key file that stands in for machine-bound data protection on
// Linux. The key is created by the first seal, readable only by its owner, and
// read again on every use so that no copy of it lingers in memory between
// seals.
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/secret/protect.h"
#include "engine/internal/secret/seal.h"
#include "engine/internal/secret/secret.h"

namespace vrx::secret {

ProtectFunc cryptProtect = machineProtect;
ProtectFunc cryptUnprotect = machineUnprotect;

namespace {

constexpr size_t nonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr size_t tagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == KeySize);

std::mutex pathMu;
std::string pathOverride;

Error fileError(std::string_view what, const std::string& path, int err) {
  return errs::Errorf("%s %s: %w", what, path, errs::FromCode(std::error_code(err, std::system_category())));
}

Error keyFileError(std::errc code, std::string text) {
  return errs::FromCode(std::make_error_code(code), std::move(text));
}

class FD {
 public:
  explicit FD(int fd) : fd_(fd) {}
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  ~FD() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Result<void> ensureSodium() {
  static const int rc = sodium_init();
  if (rc < 0) return keyFileError(std::errc::not_supported, "machine key: libsodium did not initialise");
  return {};
}

std::string dirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes the missing folders above the key, each open to its owner only.
Result<void> makeDirs(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i != dir.size() && dir[i] != '/') continue;
    std::string prefix = dir.substr(0, i);
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) return fileError("machine key folder", prefix, errno);
  }
  return {};
}

Result<Key> readKey(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fileError("machine key", path, errno);
  if (!S_ISREG(st.st_mode)) return keyFileError(std::errc::io_error, gofmt::Sprintf("machine key %s is not a regular file", path));
  // A key others can read or replace protects nothing: refuse to use it
  // rather than seal under it.
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return keyFileError(std::errc::permission_denied,
                        gofmt::Sprintf("machine key %s must belong to this user with mode 0600", path));
  }
  if (st.st_size != static_cast<off_t>(KeySize)) {
    return keyFileError(std::errc::io_error, gofmt::Sprintf("machine key %s holds %d bytes, not %d", path,
                                                            static_cast<int64_t>(st.st_size), KeySize));
  }
  std::array<uint8_t, KeySize> buf;
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fileError("machine key", path, errno);
    if (n == 0) return keyFileError(std::errc::io_error, gofmt::Sprintf("machine key %s ended early", path));
    got += static_cast<size_t>(n);
  }
  Key key = KeyFromArray(buf);
  sodium_memzero(buf.data(), buf.size());
  return key;
}

Result<void> writeAll(int fd, std::span<const uint8_t> b, const std::string& path) {
  while (!b.empty()) {
    ssize_t n = ::write(fd, b.data(), b.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fileError("machine key", path, errno);
    b = b.subspan(static_cast<size_t>(n));
  }
  return {};
}

// Makes a new key file. The key is complete and on disk before it gets its
// name, and the name is taken with link(2), which fails when it exists: of
// two processes racing here, the loser gets nullopt and reads the winner's
// key, so no value is ever sealed under a key that is then replaced.
Result<std::optional<Key>> createKey(const std::string& path) {
  std::string dir = dirOf(path);
  if (auto r = makeDirs(dir); !r) return r.error();
  std::string tmp = path + ".XXXXXX";
  int raw = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (raw < 0) return fileError("machine key", tmp, errno);
  FD fd(raw);
  auto key = RandomKey();
  Result<void> done = key ? Result<void>() : Result<void>(key.error());
  if (done && ::fchmod(fd.get(), 0600) != 0) done = fileError("machine key", tmp, errno);
  if (done) done = writeAll(fd.get(), key->Reveal(), tmp);
  if (done && ::fsync(fd.get()) != 0) done = fileError("machine key", tmp, errno);
  bool lost = false;
  if (done && ::link(tmp.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) {
      lost = true;
    } else {
      done = fileError("machine key", path, errno);
    }
  }
  ::unlink(tmp.c_str());
  if (!done) return done.error();
  if (lost) return std::optional<Key>();
  // The new name must survive a crash as well as the bytes behind it.
  FD d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0 || ::fsync(d.get()) != 0) return fileError("machine key folder", dir, errno);
  return std::optional<Key>(*key);
}

Error blobError(std::string text) { return keyFileError(std::errc::bad_message, std::move(text)); }

// Only sealing makes a missing key: nothing was sealed under a key that does
// not exist, so an open without one fails as a blob sealed elsewhere.
Result<Key> loadKey(bool create) {
  if (auto r = ensureSodium(); !r) return r.error();
  std::string path = MachineKeyPath();
  // Twice at most: once to find no file and create it, once more to read the
  // file that a faster process made in between.
  for (int attempt = 0; attempt < 2; ++attempt) {
    FD fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() >= 0) return readKey(fd.get(), path);
    if (errno != ENOENT) return fileError("machine key", path, errno);
    if (!create) return blobError(gofmt::Sprintf("machine key %s does not exist", path));
    auto made = createKey(path);
    if (!made) return made.error();
    if (*made) return **made;
  }
  return keyFileError(std::errc::io_error, gofmt::Sprintf("machine key %s vanished while being made", path));
}

}  // namespace

void SetMachineKeyPath(std::string path) {
  std::lock_guard lock(pathMu);
  pathOverride = std::move(path);
}

std::string MachineKeyPath() {
  {
    std::lock_guard lock(pathMu);
    if (!pathOverride.empty()) return pathOverride;
  }
  if (const char* env = std::getenv("VRX_MACHINE_KEY"); env != nullptr && *env != '\0') return env;
  return std::string(DefaultMachineKeyPath);
}

Result<std::vector<uint8_t>> machineProtect(std::span<const uint8_t> data, std::span<const uint8_t> entropy) {
  auto key = loadKey(true);
  if (!key) return key.error();
  std::vector<uint8_t> blob(nonceSize + data.size() + tagSize);
  randombytes_buf(blob.data(), nonceSize);
  unsigned long long clen = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(blob.data() + nonceSize, &clen, data.data(), data.size(), entropy.data(),
                                             entropy.size(), nullptr, blob.data(), key->Reveal().data());
  blob.resize(nonceSize + clen);
  return blob;
}

Result<std::vector<uint8_t>> machineUnprotect(std::span<const uint8_t> blob, std::span<const uint8_t> entropy) {
  if (blob.size() < nonceSize + tagSize) return blobError("machine key: sealed blob is too short");
  auto key = loadKey(false);
  if (!key) return key.error();
  std::vector<uint8_t> plain(blob.size() - nonceSize - tagSize);
  unsigned long long mlen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.data(), &mlen, nullptr, blob.data() + nonceSize,
                                                 blob.size() - nonceSize, entropy.data(), entropy.size(),
                                                 blob.data(), key->Reveal().data()) != 0) {
    return blobError("machine key: sealed blob does not open with this machine's key");
  }
  plain.resize(mlen);
  return plain;
}

}  // namespace vrx::secret
