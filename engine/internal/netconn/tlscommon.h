// What the TLS client and server connections share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/internal/netconn/conn.h"
#include "engine/internal/tls13/record.h"

namespace vrx::netconn::detail {

// One read of the raw connection: a full TLS record and its header.
inline constexpr size_t tlsReadChunk = tls13::RecordHeaderLen + tls13::MaxCiphertext;
// One read of a busy connection: several records, one system call.
inline constexpr size_t tlsBusyReadChunk = 4 * tlsReadChunk;

// Sends the last bytes of a connection (its closing alert) and closes it,
// whatever became of the write: nothing is left to report to.
inline asio::awaitable<void> sendLast(ConnPtr raw, std::vector<uint8_t> bytes) {
  (void)co_await raw->Write(bytes);
  (void)raw->Close();
}

}  // namespace vrx::netconn::detail
