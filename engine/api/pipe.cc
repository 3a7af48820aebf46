/*
 * Makes and checks socket names, and carries the Published record to and from its file in the
 * store. WritePublished prepares the folder before it writes; ReadPublished returns a record only
 * after the folder, the file and the decoded socket name have each passed their check.
 */
#include "engine/api/pipe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <openssl/rand.h>

#include "engine/internal/config/atomic.h"
#include "engine/internal/config/read.h"
#include "engine/internal/localsock/localsock.h"

namespace vrx::api {

namespace {

inline const vrx::Error errStoreOwner = errs::New("not root's, or writable by others");

std::string storePath(std::string_view store) { return std::string(store) + "/" + std::string(pipeValue); }

}  // namespace

Result<std::string> RandomPipeName(std::string_view dir) {
  unsigned char b[16];
  // RAND_bytes returns 1 on success; on any other result b must not be used, as the name would not
  // be random.
  if (RAND_bytes(b, sizeof b) != 1) return errs::Errorf("control: pipe name: %w", errs::New("random source failed"));
  static constexpr char digits[] = "0123456789abcdef";
  std::string name(dir);
  name += "/";
  name += pipePrefix;
  for (unsigned char c : b) {
    // The high half comes first: the byte 0xa7 becomes "a7".
    name += digits[c >> 4];
    name += digits[c & 15];
  }
  return name;
}

bool validPipeName(std::string_view name, std::string_view dir) {
  // The exact length comes first, so the index and substr below stay in range. For /run/vrx it is
  // 8 + 1 + 12 + 32 = 53.
  if (name.size() != dir.size() + 1 + pipePrefix.size() + 32) return false;
  if (name.substr(0, dir.size()) != dir || name[dir.size()] != '/') return false;
  name.remove_prefix(dir.size() + 1);
  if (name.substr(0, pipePrefix.size()) != pipePrefix) return false;
  for (char c : name.substr(pipePrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

Result<void> WritePublished(std::string_view store, const Published& p) {
  static const vrx::Error badStore = errs::New("api: the store folder cannot be trusted");
  // The folder is prepared for the effective user, but ReadPublished accepts root as the only
  // owner.
  if (auto r = localsock::PrepareDir(std::string(store), 0755, 022, ::geteuid(), badStore); !r) return r.error();
  auto text = Encode(p);
  if (!text) return text.error();
  return config::WriteFileAtomic(storePath(store), *text, 0644);
}

Result<Published> ReadPublished(std::string_view store, std::string_view dir) {
  struct stat st {};
  // lstat does not follow a link, so a symbolic link in the folder's place fails the S_ISDIR test
  // below.
  if (::lstat(std::string(store).c_str(), &st) != 0)
    return errs::Errorf("%w: %w", ErrNotPublished, errs::PathError(errno, "lstat", store));
  // 022 covers the write bits of group and others: 0755 passes, 0775 does not.
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022))
    return errs::Errorf("%w: %s: %w", ErrNotPublished, store, errStoreOwner);
  unsigned mode = 0, owner = 0;
  auto path = storePath(store);
  auto text = config::ReadFileBounded(path, maxStoreValue, &mode, &owner);
  if (!text) return errs::Errorf("%w: %w", ErrNotPublished, text.error());
  if (owner != 0 || (mode & 022)) return errs::Errorf("%w: %s: %w", ErrNotPublished, path, errStoreOwner);
  Published p;
  if (auto r = Decode(*text, p); !r) return errs::Errorf("%w: %w", ErrNotPublished, r.error());
  if (!validPipeName(p.Pipe, dir)) return errs::Errorf("%w: malformed pipe name", ErrNotPublished);
  return p;
}

Result<std::string> ReadLink(const std::string& path) {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return errs::PathError(errno, "readlink", path);
  // readlink adds no terminating zero; its count is the text's length.
  buf.resize(size_t(n));
  return buf;
}

}  // namespace vrx::api
