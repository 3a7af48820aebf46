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
// One read of a busy connection: several records, one system call. Eight,
// as a stream carrier's writer hands over up to eight records at once: a
// batch takes its reader one read, not two.
inline constexpr size_t tlsBusyReadChunk = 8 * tlsReadChunk;

// How much the next read of a TLS connection asks for: several records once
// a read filled what it asked for, room for one again after a few reads in a
// row that each brought less than a record (a connection gone quiet, down to
// its keepalives), while a busy one that catches a record's tail now and
// then does not reallocate its buffer each time.
struct readSize {
  static constexpr int quietAfter = 4;
  bool busy = false;
  int shortReads = 0;
  size_t Want() const { return busy ? tlsBusyReadChunk : tlsReadChunk; }
  // False when this read ended a busy run.
  bool Got(size_t n, size_t asked) {
    if (n >= tlsReadChunk || n == asked) {
      shortReads = 0;
      if (n == asked) busy = true;
      return true;
    }
    if (busy && ++shortReads >= quietAfter) {
      busy = false;
      shortReads = 0;
      return false;
    }
    return true;
  }
};

// Sends the last bytes of a connection (its closing alert) and closes it,
// whatever became of the write: nothing is left to report to.
inline asio::awaitable<void> sendLast(ConnPtr raw, std::vector<uint8_t> bytes) {
  (void)co_await raw->Write(bytes);
  (void)raw->Close();
}

}  // namespace vrx::netconn::detail
