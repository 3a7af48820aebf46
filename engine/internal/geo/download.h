// The HTTPS client of the geo downloads: the address rules, the published
// checksum and the body streamed into a temporary file and a digest.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/thread_pool.hpp>

#include "engine/internal/errs/errs.h"
#include "engine/internal/geo/index.h"
#include "engine/internal/geo/url.h"
#include "engine/internal/rt/context.h"

namespace vrx::geo {

inline const Error ErrNoURL = errs::New("geo: no URL set");
inline const Error ErrHTTP = errs::New("geo: unexpected HTTP status");
inline const Error ErrChecksum = errs::New("geo: checksum mismatch");
inline const Error ErrStalled = errs::New("geo: download stalled");
inline const Error errNoDial = errs::New("geo: no dial function");

inline constexpr int maxRedirects = 5;
inline constexpr size_t maxChecksumSize = 4096;
inline constexpr size_t maxHeaderSize = 65'536;
inline constexpr rt::Duration stallTimeout = std::chrono::seconds(60);
inline constexpr rt::Duration checksumTimeout = std::chrono::seconds(30);
inline constexpr rt::Duration fileTimeout = std::chrono::minutes(10);
inline constexpr rt::Duration handshakeTimeout = std::chrono::seconds(30);

// Opens a TCP connection to "host:port" ("tcp" network) for a download.
using DialFunc = std::function<boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>>(
    rt::Context, std::string network, std::string address)>;

class downloader {
 public:
  downloader(DialFunc dial, std::shared_ptr<boost::asio::ssl::context> tls, std::string version);

  // The published digest; nullopt when none is published (404).
  boost::asio::awaitable<Result<std::optional<std::array<uint8_t, 32>>>> checksum(rt::Context ctx, parsedURL u);
  // The file into tmp, checked against want when set, then indexed.
  boost::asio::awaitable<Result<Index>> fetch(rt::Context ctx, Kind k, parsedURL u, std::string tmp,
                                              std::optional<std::array<uint8_t, 32>> want);

  std::string agent;
  int64_t maxSize = MaxFileSize;
  rt::Duration stall = stallTimeout;
  rt::Duration sumTimeout = checksumTimeout;
  rt::Duration fileTimeout = geo::fileTimeout;
  // Syncing and indexing the new file; absent: on the caller's loop.
  boost::asio::thread_pool* pool = nullptr;

 private:
  struct response;
  // A GET of u, following redirects; the response's head read, its body
  // left on the connection.
  boost::asio::awaitable<Result<std::shared_ptr<response>>> get(rt::Context ctx, parsedURL u);
  boost::asio::awaitable<Result<std::shared_ptr<response>>> getOnce(rt::Context ctx, const parsedURL& u);
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> runBlocking(F fn);
  Error explain(const rt::Context& ctx, const Error& err, std::string_view timeoutText) const;

  DialFunc dial_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
};

}  // namespace vrx::geo
