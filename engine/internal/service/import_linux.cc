/*
 * Copies up to three known files from a source directory into the service's data directory.
 * importData secures the target first, stops if it already holds one of freshNames, reads the
 * sources into memory through readSource, and only then creates files with writeNew. The
 * importResult it fills along the way drives the rest: undo deletes what copied lists after a
 * failed write, and print turns the same lists into the console summary.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>

#include "engine/internal/config/read.h"
#include "engine/internal/datadir/datadir.h"
#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/service/import.h"

namespace vrx::service {

std::function<Result<std::vector<std::string>>(const std::string&)> secureData = datadir::Secure;

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

sourceRead readSource(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // A missing source is not an error: found stays false and importData goes on to the next name.
    if (errno == ENOENT) return {};
    return {.err = errs::Wrap(errs::PathError(errno, "lstat", path), "vrx-service")};
  }
  // Checked before the file is opened, since opening a pipe for reading can block until someone
  // writes to it.
  if (!S_ISREG(st.st_mode)) return {.err = errs::Errorf("%w: %s is not a regular file", errRefused, path)};
  // Judged again on what was opened: a file replaced after the look-up
  // counts as what it was replaced with.
  uint64_t links = 0;
  auto data = config::ReadFileNoFollow(path, maxImportSize, &links);
  if (!data) {
    const Error& err = data.error();
    if (errs::Is(err, config::ErrNotRegular) || errs::Is(err, std::errc::too_many_symbolic_link_levels)) {
      return {.err = errs::Errorf("%w: %s is not a regular file", errRefused, path)};
    }
    if (errs::Is(err, config::ErrTooLarge)) {
      return {.err = errs::Errorf("%w: %s is larger than %d bytes", errRefused, path, maxImportSize)};
    }
    return {.err = errs::Wrap(err, "vrx-service")};
  }
  // A count above one means the same content is reachable under another name, so a hard-linked
  // file is refused even though its path looks plain.
  if (links != 1) return {.err = errs::Errorf("%w: %s has %d names", errRefused, path, links)};
  return {.data = std::move(*data), .found = true};
}

// Writes the data to a temporary file beside the target, syncs it, then renames it into place, so
// the final name never shows half-written content. The result is true only after the rename; false
// with no error means the name was already taken.
std::pair<bool, Error> writeNew(const std::string& dir, const std::string& name, std::string_view data) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp;
  int fd = -1;
  for (int tries = 0; fd < 0 && tries < 100; tries++) {
    tmp = dir + "/" + name + ".import-" + std::to_string(rng() % 1000000000);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Another random suffix helps only against a name clash, so other errors end the loop at once.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return {false, errs::Wrap(errs::PathError(errno, "open", tmp), "vrx-service")};
  auto removeTmp = [&]() -> Error {
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return errs::PathError(errno, "remove", tmp);
    return {};
  };
  int werr = 0;
  // write may take fewer bytes than asked, so off advances by what it took and the loop sends the
  // rest.
  for (size_t off = 0; off < data.size() && !werr;) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) werr = errno;
    else off += size_t(n);
  }
  if (!werr && ::fsync(fd) != 0) werr = errno;
  if (::close(fd) != 0 && !werr) werr = errno;
  if (werr) {
    return {false, errs::Join({errs::Errorf("vrx-service: write %s: %w", tmp, errs::Errno(werr)), removeTmp()})};
  }
  std::string target = dir + "/" + name;
  // Never over a file the target has, even one that appeared just now.
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    // Saved first, because the unlink in removeTmp may overwrite errno.
    int rerr = errno;
    Error rm = removeTmp();
    if (rerr == EEXIST) return {false, rm};
    return {false, errs::Join({errs::Errorf("vrx-service: rename %s to %s: %w", tmp, target, errs::Errno(rerr)), rm})};
  }
  int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d >= 0) {
    ::fsync(d);
    ::close(d);
  }
  return {true, {}};
}

Error undo(const importResult& r, const std::string& target) {
  // This local does not hide the namespace in errs::Errorf below, because name lookup before ::
  // ignores variables.
  std::vector<Error> errs;
  for (const auto& name : r.copied) {
    std::string p = target + "/" + name;
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
      errs.push_back(errs::Errorf("vrx-service: undo the import: %w", errs::PathError(errno, "remove", p)));
    }
  }
  return errs::Join(std::move(errs));
}

std::pair<importResult, Error> importData(const std::string& source, const std::string& target) {
  importResult r;
  auto moved = secureData(target);
  if (!moved) return {r, errs::Errorf("%w: %w", errDataDir, moved.error())};
  r.moved = *moved;
  for (auto name : freshNames) {
    std::string p = target + "/" + std::string(name);
    struct stat st {};
    // lstat also finds a dangling link, so a name counts as held whatever stands under it.
    if (::lstat(p.c_str(), &st) == 0) {
      r.held = name;
      return {r, {}};
    }
    if (errno != ENOENT) return {r, errs::Wrap(errs::PathError(errno, "lstat", p), "vrx-service")};
  }
  // Every source is read before anything is written.
  std::vector<std::pair<std::string, std::string>> sources;
  for (auto name : importNames) {
    auto s = readSource(source + "/" + std::string(name));
    if (s.err) return {r, s.err};
    if (s.found) sources.emplace_back(name, std::move(s.data));
  }
  for (auto& [name, data] : sources) {
    auto [written, err] = writeNew(target, name, data);
    // The name that failed is not in copied, and writeNew removes its own temporary, so undo deals
    // with just the earlier files. The returned result still lists them.
    if (err) return {r, errs::Join({err, undo(r, target)})};
    (written ? r.copied : r.kept).push_back(name);
  }
  return {r, {}};
}

void print(const importResult& r, const std::string& source, const std::string& target, std::FILE* out) {
  if (!r.held.empty()) {
    std::fprintf(out, "nothing imported: %s already holds %s\n", target.c_str(), r.held.c_str());
    return;
  }
  if (r.copied.empty() && r.kept.empty()) {
    std::fprintf(out, "nothing imported: %s holds none of %s\n", source.c_str(), "engine.json, device.key, state.json");
    return;
  }
  if (!r.copied.empty()) {
    std::fprintf(out, "imported from %s into %s: %s\n", source.c_str(), target.c_str(), joinNames(r.copied).c_str());
  }
  if (!r.kept.empty()) std::fprintf(out, "kept as they were in %s: %s\n", target.c_str(), joinNames(r.kept).c_str());
}

}  // namespace vrx::service
