/*
 * Brings a geo list into the store's directory over HTTPS. Store::download first asks for a
 * published SHA-256; when it equals the digest of the file already indexed, only that file's time
 * is refreshed. Otherwise the body is streamed into a temporary file, hashed, synced and indexed,
 * then renamed over the old one, so a failure before the rename leaves the old file untouched.
 * Each connection is owned by a response, whose watcher coroutine closes the socket when the
 * context ends. A response must be finished with close(), which joins that watcher.
 */
#include "engine/internal/geo/download.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "engine/internal/geo/store.h"
#include "engine/internal/gofmt/gofmt.h"
#include "engine/internal/rt/loops.h"
#include "engine/internal/safe/safe.h"
#include "engine/internal/wire/ip.h"

#include <filesystem>

namespace vrx::geo {

namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace urls = boost::urls;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// A connection read that got nothing within the stall time.
const Error errReadTimeout = errs::New("i/o timeout");

// Beast reports an expired stream timer with a code of its own; mapping it to errReadTimeout lets
// explain tell a stall from other failures.
Error fromCode(const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return errReadTimeout;
  return errs::FromCode(ec);
}

// Decides in getOnce whether the certificate is checked against an address or a name.
bool isIPLiteral(std::string_view host) { return wire::IP::Parse(host).has_value(); }

}  // namespace

struct downloader::response {
  // Declared before the stream so that it is destroyed after it.
  std::shared_ptr<ssl::context> tls;
  // Shared because the watcher holds its own reference to close the socket through.
  std::shared_ptr<beast::ssl_stream<beast::tcp_stream>> s;
  // Bytes that arrive with the header but belong to the body stay here, so the header read and the
  // body reads must use the same buffer.
  beast::flat_buffer buf;
  // With buffer_body the parser writes into memory lent by read and stores no body itself.
  http::response_parser<http::buffer_body> p;
  unsigned status = 0;
  rt::Duration stall{};
  // Closes the connection when the request's context ends first.
  rt::Signal done;
  safe::Group watch{"geo download"};

  // Ends the watcher and the connection; every response ends here.
  asio::awaitable<void> close() {
    // The order matters: the watcher holds a plain pointer to done, so it has to finish before
    // this object can go. Without the notification the wait would last until the context ends.
    done.Notify();
    co_await watch.Wait();
    beast::error_code ec;
    // The error is dropped because the watcher may have closed the socket already.
    beast::get_lowest_layer(*s).socket().close(ec);
  }

  // The next piece of the body into out; 0 at its end.
  asio::awaitable<Result<size_t>> read(std::span<char> out) {
    for (;;) {
      // Checked before reading, so an empty body gives 0 at once instead of waiting for bytes that
      // will not come.
      if (p.is_done()) co_return size_t(0);
      // The parser moves data forward and shrinks size as it fills the buffer, so both are set
      // again on each pass.
      p.get().body().data = out.data();
      p.get().body().size = out.size();
      // Restarted for each read: the limit is on silence, not on the length of the whole transfer.
      beast::get_lowest_layer(*s).expires_after(stall);
      beast::error_code ec;
      co_await http::async_read_some(*s, buf, p, asio::redirect_error(asio::use_awaitable, ec));
      // This code only says that out is full, which is a normal result here.
      if (ec == http::error::need_buffer) ec = {};
      // A body with neither a length nor chunks ends when the connection does, so the close is
      // turned into a proper end. With a declared length need_eof() is false and an early close
      // stays an error.
      if ((ec == http::error::end_of_stream || ec == ssl::error::stream_truncated) && p.need_eof()) {
        ec = {};
        p.put_eof(ec);
      }
      if (ec) co_return fromCode(ec);
      // What the parser left unfilled is subtracted: with 4096 bytes offered and 1000 still free,
      // 3096 were read.
      size_t n = out.size() - p.get().body().size;
      // A pass may consume only chunk framing and yield no data. It loops rather than returning 0,
      // which callers take for the end.
      if (n > 0) co_return n;
    }
  }
};

downloader::downloader(DialFunc dial, std::shared_ptr<ssl::context> tls, std::string version)
    : agent("vrx/" + version), dial_(std::move(dial)), tls_(std::move(tls)) {
  if (!tls_) {
    tls_ = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(tls_->native_handle(), TLS1_2_VERSION);
    tls_->set_default_verify_paths();
    tls_->set_verify_mode(ssl::verify_peer);
  }
}

// The order of the tests decides the wording. A stall is recognised first, even if the deadline
// has passed too. Next the context is asked rather than err, because at the deadline the watcher
// closes the socket and err only shows the aborted operation. Errors that match none of these pass
// through unchanged.
Error downloader::explain(const rt::Context& ctx, const Error& err, std::string_view timeoutText) const {
  if (errs::Is(err, errReadTimeout)) return errs::Errorf("%w: no data for %s", ErrStalled, stall);
  if (errs::Is(ctx.Err(), rt::ErrDeadlineExceeded)) return errs::New(std::string(timeoutText));
  if (errs::Is(err, std::errc::timed_out)) return errs::Errorf("%w: no data for %s", ErrStalled, stall);
  return err;
}

asio::awaitable<Result<std::shared_ptr<downloader::response>>> downloader::getOnce(rt::Context ctx,
                                                                                   const parsedURL& u) {
  if (!dial_) co_return errNoDial;
  // A colon in the host means IPv6, which needs brackets to keep the port apart: 2001:db8::1 with
  // port 443 becomes [2001:db8::1]:443.
  std::string addr = (u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host) + ":" + u.port;
  auto sock = co_await dial_(ctx, "tcp", addr);
  if (!sock) co_return sock.error();
  auto r = std::make_shared<response>();
  r->tls = tls_;
  r->stall = stall;
  r->s = std::make_shared<beast::ssl_stream<beast::tcp_stream>>(beast::tcp_stream(std::move(*sock)), *tls_);
  auto ex = co_await asio::this_coro::executor;
  // Index 1 means that the context ended first; closing the socket then makes the pending
  // operation fail, which is how cancellation reaches it. When done wins, close() does the
  // closing.
  auto watcher = [ctx, s = r->s, done = &r->done]() -> asio::awaitable<void> {
    auto woke = co_await (done->Ready() || ctx.Done());
    if (woke.index() == 1) {
      beast::error_code ec;
      beast::get_lowest_layer(*s).socket().close(ec);
    }
  };
  r->watch.Go("geo download watch", ex, std::move(watcher));
  // Once the watcher runs, error exits have to come through here so that it is joined before r is
  // released.
  auto fail = [&](Error err) -> asio::awaitable<Result<std::shared_ptr<response>>> {
    co_await r->close();
    co_return err;
  };

  SSL* h = r->s->native_handle();
  // An address is matched against the certificate's IP entries and sent without SNI, which carries
  // host names only. For a name two calls are needed: the first merely tells the server which host
  // is wanted, the second makes the handshake check it.
  if (isIPLiteral(u.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(h), u.host.c_str());
  } else {
    SSL_set_tlsext_host_name(h, u.host.c_str());
    SSL_set1_host(h, u.host.c_str());
  }
  // Set on the connection itself, so the peer is verified even when a caller's context does not
  // ask for it.
  SSL_set_verify(h, SSL_VERIFY_PEER, nullptr);
  beast::error_code ec;
  beast::get_lowest_layer(*r->s).expires_after(handshakeTimeout);
  co_await r->s->async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return co_await fail(fromCode(ec));

  http::request<http::empty_body> req{http::verb::get, u.target, 11};
  bool defaultPort = u.port == "443";
  std::string host = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  // The port is named only when it is not the default: example.org for 443, example.org:8443
  // otherwise.
  req.set(http::field::host, defaultPort ? host : host + ":" + u.port);
  req.set(http::field::user_agent, agent);
  // A connection serves one request; each redirect dials again.
  req.set(http::field::connection, "close");
  beast::get_lowest_layer(*r->s).expires_after(stall);
  co_await http::async_write(*r->s, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return co_await fail(fromCode(ec));
  r->p.header_limit(uint32_t(maxHeaderSize));
  // Beast's built-in body limit is lifted because the callers count bytes themselves: checksum
  // stops past 4 KiB, fetch past maxSize.
  r->p.body_limit(boost::none);
  beast::get_lowest_layer(*r->s).expires_after(stall);
  co_await http::async_read_header(*r->s, r->buf, r->p, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return co_await fail(fromCode(ec));
  r->status = r->p.get().result_int();
  co_return r;
}

// The response returned is still open and the caller has to close it. A redirect status without a
// Location is handed back as it is, and the callers then reject its status.
asio::awaitable<Result<std::shared_ptr<downloader::response>>> downloader::get(rt::Context ctx, parsedURL u) {
  for (int requests = 1;; requests++) {
    auto r = co_await getOnce(ctx, u);
    if (!r) co_return r;
    unsigned st = (*r)->status;
    bool redirect = st == 301 || st == 302 || st == 303 || st == 307 || st == 308;
    auto loc = (*r)->p.get()[http::field::location];
    if (!redirect || loc.empty()) co_return r;
    std::string location(loc);
    co_await (*r)->close();
    // Counts the request just answered: with a limit of 5, requests 1 to 5 may redirect and a
    // redirect from the sixth fails.
    if (requests > maxRedirects) co_return errs::Errorf("%w: more than %d redirects", ErrBadURL, maxRedirects);
    auto ref = urls::parse_uri_reference(location);
    if (!ref) co_return errs::Errorf("%w: does not parse", ErrBadURL);
    urls::url base(u.text), next;
    if (!urls::resolve(base, *ref, next)) co_return errs::Errorf("%w: does not parse", ErrBadURL);
    auto nu = parseURL(next.buffer());
    if (!nu) co_return nu.error();
    u = *nu;
  }
}

asio::awaitable<Result<std::optional<std::array<uint8_t, 32>>>> downloader::checksum(rt::Context parent,
                                                                                     parsedURL u) {
  constexpr std::string_view timeoutText = "no checksum answer within 30 s";
  auto [ctx, cancel] = rt::WithTimeout(parent, sumTimeout);
  auto su = parseURL(checksumURL(u));
  if (!su) co_return su.error();
  auto r = co_await get(ctx, *su);
  if (!r) {
    cancel();
    co_return explain(ctx, r.error(), timeoutText);
  }
  std::shared_ptr<response> resp = *r;
  // The outcomes below are collected here so that the response is closed in one place.
  Result<std::optional<std::array<uint8_t, 32>>> out = std::optional<std::array<uint8_t, 32>>();
  if (resp->status == 404) {
    // None published.
  } else if (resp->status != 200) {
    out = errs::Errorf("%w %d for the checksum", ErrHTTP, resp->status);
  } else {
    std::string body;
    // One byte over the limit: receiving a 4097th byte proves the file too large without reading
    // the rest.
    std::array<char, maxChecksumSize + 1> chunk;
    Error err;
    while (body.size() <= maxChecksumSize) {
      auto n = co_await resp->read(std::span<char>(chunk.data(), maxChecksumSize + 1 - body.size()));
      if (!n) {
        err = explain(ctx, n.error(), timeoutText);
        break;
      }
      if (*n == 0) break;
      body.append(chunk.data(), *n);
    }
    if (err) {
      out = err;
    } else if (body.size() > maxChecksumSize) {
      out = errs::Errorf("%w: checksum file larger than 4 KiB", ErrChecksum);
    } else {
      // Only the first word counts, so the usual "digest  filename" line works. A blank body gives
      // an empty word and is malformed. If nothing follows the word, e is npos and substr cuts the
      // length at the end of the text.
      size_t b = body.find_first_not_of(" \t\r\n\v\f");
      size_t e = b == std::string::npos ? b : body.find_first_of(" \t\r\n\v\f", b);
      std::string_view first = b == std::string::npos ? std::string_view() : std::string_view(body).substr(b, e - b);
      std::array<uint8_t, 32> d{};
      bool ok = first.size() == 64;
      for (size_t i = 0; ok && i < 64; i++) {
        char c = first[i];
        // Either letter case is accepted. Each byte is built high digit first: for "a5" the first
        // pass stores 0x0a and the second shifts it and adds 5, giving 0xa5.
        int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (v < 0) ok = false;
        else d[i / 2] = uint8_t(d[i / 2] << 4 | v);
      }
      if (ok)
        out = std::optional<std::array<uint8_t, 32>>(d);
      else
        out = errs::Errorf("%w: malformed checksum file", ErrChecksum);
    }
  }
  co_await resp->close();
  cancel();
  co_return out;
}

template <class F>
asio::awaitable<std::invoke_result_t<F>> downloader::runBlocking(F fn) {
  // With a pool the caller's loop stays free during fn; without one fn runs right here and blocks
  // it.
  if (pool) co_return co_await rt::RunBlocking(*pool, std::move(fn));
  co_return fn();
}

// On failure tmp may be left behind; Store::download removes it.
asio::awaitable<Result<Index>> downloader::fetch(rt::Context parent, Kind k, parsedURL u, std::string tmp,
                                                 std::optional<std::array<uint8_t, 32>> want) {
  constexpr std::string_view timeoutText = "not downloaded within 10 min";
  auto [ctx, cancel] = rt::WithTimeout(parent, fileTimeout);
  auto r = co_await get(ctx, u);
  if (!r) {
    cancel();
    co_return explain(ctx, r.error(), timeoutText);
  }
  std::shared_ptr<response> resp = *r;
  // For failures before the file is open; later ones go through err so that fd is closed as well.
  auto finish = [&](Error err) -> asio::awaitable<Result<Index>> {
    co_await resp->close();
    cancel();
    co_return err;
  };
  if (resp->status != 200) co_return co_await finish(errs::Errorf("%w %d", ErrHTTP, resp->status));
  auto declared = resp->p.content_length();
  // Refuses early when the size is announced. A chunked body announces none, so the loop below
  // counts too.
  if (declared && *declared > uint64_t(maxSize)) co_return co_await finish(ErrTooLarge);
  ::unlink(tmp.c_str());
  // With O_EXCL and O_NOFOLLOW the file has to be newly created here, never an existing one or the
  // target of a link.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) co_return co_await finish(errs::PathError(errno, "open", tmp));

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
  std::vector<char> chunk(256 << 10);
  int64_t total = 0;
  Error err;
  for (;;) {
    auto n = co_await resp->read(chunk);
    if (!n) {
      err = n.error();
      break;
    }
    if (*n == 0) break;
    total += int64_t(*n);
    // Tested before hashing and writing, so the file never grows past maxSize.
    if (total > maxSize) {
      err = ErrTooLarge;
      break;
    }
    EVP_DigestUpdate(sha.get(), chunk.data(), *n);
    // write may take fewer bytes than offered, so the rest is offered again. The break on an error
    // leaves only this inner loop, hence the test of err after it.
    for (size_t off = 0; off < *n;) {
      ssize_t w = ::write(fd, chunk.data() + off, *n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        err = errs::PathError(errno, "write", tmp);
        break;
      }
      off += size_t(w);
    }
    if (err) break;
  }
  co_await resp->close();
  if (!err && want) {
    std::array<uint8_t, 32> got{};
    unsigned dn = 0;
    EVP_DigestFinal_ex(sha.get(), got.data(), &dn);
    if (got != *want) err = ErrChecksum;
  }
  if (!err) {
    // errno belongs to the thread that made the call, so the lambda returns it as a value instead
    // of leaving it on the pool's thread.
    auto synced = co_await runBlocking([fd] { return ::fsync(fd) == 0 ? 0 : errno; });
    if (synced != 0) err = errs::PathError(synced, "sync", tmp);
  }
  if (!err && ::futimens(fd, nullptr) != 0) err = errs::PathError(errno, "utimes", tmp);
  // Reached on success and failure alike; an earlier error is kept over one from close.
  if (::close(fd) != 0 && !err) err = errs::PathError(errno, "close", tmp);
  if (err) {
    err = explain(ctx, err, timeoutText);
    cancel();
    co_return err;
  }
  // Capturing by reference works because this coroutine stays suspended until the work returns.
  // The callback lets the download's deadline reach the indexing as well.
  auto indexed = co_await runBlocking([&]() -> Result<Index> {
    auto m = mapFile(tmp);
    if (!m) return m.error();
    return buildIndex([&] { return ctx.Err(); }, k, *m);
  });
  cancel();
  co_return indexed;
}

// The store's side.

namespace {
// The tag selects the error side explicitly, with no overload choice between bool and Error.
Result<bool> failedDownload(Error err) { return Result<bool>(boost::system::in_place_error, std::move(err)); }

// The store judges a file's age by its own clock, so a file it writes or
// finds current carries that clock's time rather than the file system's.
Error stamp(const std::string& p, rt::WallTime t) {
  // Split into whole seconds and a remainder: 1,500,000,000 ns becomes 1 s and 500,000,000 ns.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec ts[2];
  ts[0].tv_sec = ns / 1'000'000'000;
  ts[0].tv_nsec = ns % 1'000'000'000;
  ts[1] = ts[0];
  if (::utimensat(AT_FDCWD, p.c_str(), ts, 0) != 0) return errs::PathError(errno, "utimes", p);
  return {};
}
}  // namespace

// Gives true when the file was replaced and false when it was already current.
asio::awaitable<Result<bool>> Store::download(rt::Context ctx, Kind k, std::string url) {
  if (url.empty()) co_return failedDownload(ErrNoURL);
  auto u = parseURL(url);
  if (!u) co_return failedDownload(u.error());
  std::string name(FileName(k)), redacted = RedactURL(url);
  log_.Info("geo download started", "file", name, "url", redacted);
  auto sum = co_await dl_.checksum(ctx, *u);
  if (!sum) co_return failedDownload(sum.error());
  if (*sum) {
    // A missing or unreadable current file is no failure here; the download simply goes ahead.
    // Only an ended context stops it.
    auto ix = co_await Index(ctx, k);
    if (ctx.IsDone()) co_return failedDownload(ctx.Err());
    if (ix && (*ix)->SHA256 == **sum) {
      if (Error err = co_await touch(ctx, k)) co_return failedDownload(err);
      log_.Info("geo file up to date", "file", name, "url", redacted);
      co_return false;
    }
  }
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  ::chmod(dir_.c_str(), 0700);
  // Placed beside the final file, so the rename stays within one file system and swaps the file in
  // one step.
  std::string tmp = path(k) + ".tmp";
  auto ix = co_await dl_.fetch(ctx, k, *u, tmp, *sum);
  Error err;
  if (!ix) {
    err = ix.error();
  } else {
    err = co_await replace(ctx, k, tmp, *ix);
  }
  if (err) {
    ::unlink(tmp.c_str());
    co_return failedDownload(err);
  }
  // replace was given a copy of *ix, so its fields are still there to log.
  log_.Info("geo file replaced", "file", name, "url", redacted, "size", ix->Size, "categories", ix->Categories.size());
  co_return true;
}

asio::awaitable<Error> Store::touch(rt::Context ctx, Kind k) {
  if (Error err = co_await lock(ctx, k)) co_return err;
  std::string p = path(k);
  Error err = stamp(p, clock_.Wall());
  struct stat st;
  // The time is read back so that the cached ModTime is what the file system really stored.
  if (!err && ::stat(p.c_str(), &st) != 0) err = errs::PathError(errno, "stat", p);
  if (!err) {
    std::lock_guard g(mu_);
    auto& cached = files_[size_t(k)].index;
    if (cached) {
      // Readers may still hold the cached index, so a changed copy takes its place instead of an
      // edit.
      auto copy = std::make_shared<geo::Index>(*cached);
      copy->ModTime = fileTimeOf(st.st_mtim);
      cached = std::move(copy);
    }
  }
  unlock(k);
  co_return err;
}

asio::awaitable<Error> Store::replace(rt::Context ctx, Kind k, std::string tmp, geo::Index ix) {
  if (Error err = co_await lock(ctx, k)) co_return err;
  std::string p = path(k);
  // Stamped before the rename, so the file never appears under its final name with a time from
  // another clock.
  Error stamped = stamp(tmp, clock_.Wall());
  if (stamped || ::rename(tmp.c_str(), p.c_str()) != 0) {
    Error err = stamped ? stamped : errs::PathError(errno, "rename", tmp);
    unlock(k);
    co_return err;
  }
  struct stat st;
  // A failed stat is no error, since the new file is already in place; it only leaves no index
  // cached.
  bool statted = ::stat(p.c_str(), &st) == 0;
  {
    std::lock_guard g(mu_);
    fileState& f = files_[size_t(k)];
    // Dropped even if the stat failed, because the cached index describes the file that was just
    // replaced.
    f.index.reset();
    f.bad.clear();
    if (statted) {
      ix.Size = st.st_size;
      ix.ModTime = fileTimeOf(st.st_mtim);
      f.index = std::make_shared<const geo::Index>(std::move(ix));
    }
  }
  unlock(k);
  co_return Error{};
}

}  // namespace vrx::geo
