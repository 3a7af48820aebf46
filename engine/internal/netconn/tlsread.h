// The node's reading half of a TLS 1.3 connection once OpenSSL's handshake
// is over: the client's records opened with our own cipher, in place in the
// buffer the transport read them into. OpenSSL's own reading would copy each
// record into a buffer of its own and the plaintext out of it again.
// Without I/O of its own; the connection feeds it what the transport read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "engine/internal/errs/errs.h"
#include "engine/internal/tls13/record.h"

namespace vrx::netconn::detail {

// What one record brought.
struct tlsOpened {
  // Bytes of input the record took; 0 while it is not whole yet.
  size_t Used = 0;
  // Application data, opened in place inside the input.
  std::span<uint8_t> Data;
  // The client sent close_notify.
  bool Closed = false;
  // The client changed its keys and asks for ours to change too.
  bool UpdateRequested = false;
};

class tlsReader {
 public:
  // Records in a row that bring no application data (key updates, empty
  // records, warnings): each costs work and carries nothing.
  static constexpr int maxIdleRecords = 32;

  // Keys the reader with the client's application traffic secret, before
  // its first application record.
  Result<void> Init(const tls13::Suite& suite, std::span<const uint8_t> clientSecret);
  // Opens the record at the start of in once it is whole. Any error ends
  // the connection.
  Result<tlsOpened> Open(std::span<uint8_t> in);

 private:
  tls13::RecordCipher cipher_;
  int idle_ = 0;
};

}  // namespace vrx::netconn::detail
