// The server half of a TLS 1.3 handshake, scripted by tests and the fuzzer:
// it answers the client's real first flight and seals whatever handshake
// messages the test chooses, with the record boundaries the test chooses.
// It checks nothing the client sends; it is not a server for real peers.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <openssl/evp.h>

#include "engine/internal/errs/errs.h"
#include "engine/internal/tls13/keyshare.h"
#include "engine/internal/tls13/record.h"

namespace vrx::tls13 {

// A signature by key as a server makes it under scheme.
std::vector<uint8_t> SignAs(EVP_PKEY* key, uint16_t scheme, std::span<const uint8_t> content);
// A DER certificate for key, signed by itself, valid for an hour.
std::vector<uint8_t> SelfSigned(EVP_PKEY* key);
// A handshake message: type, 24-bit length, body.
std::vector<uint8_t> HandshakeMessage(uint8_t type, std::span<const uint8_t> body);
// The body of a Certificate message carrying der (none when empty).
std::vector<uint8_t> CertificateBody(std::span<const uint8_t> der);

class TestServer {
 public:
  // Reads the session id and the share of group (X25519 or X25519MLKEM768)
  // from the client's first flight and derives the handshake keys of suite.
  static Result<std::unique_ptr<TestServer>> Answer(std::span<const uint8_t> clientFlight, uint16_t suite = 0x1301,
                                                    uint16_t group = GroupX25519);

  // The ServerHello record, unprotected.
  const std::vector<uint8_t>& HelloRecord() const { return helloRecord_; }

  // Adds a handshake message to the transcript and to the flight.
  void Add(std::span<const uint8_t> message);
  // CertificateVerify over the transcript so far, signed with key.
  std::vector<uint8_t> CertificateVerify(EVP_PKEY* key, uint16_t scheme) const;
  // The server's Finished over the transcript so far.
  std::vector<uint8_t> Finished() const;
  // Seals the flight added since the last call as handshake records of at
  // most recordSize plaintext bytes each.
  std::vector<uint8_t> Flight(size_t recordSize = MaxPlaintext);

  // Once Finished is in a flight: switches to the server's application
  // traffic keys, so that Seal makes what a connected client reads.
  void StartApplication();
  // One protected record of inner type contentType around data (at most
  // MaxPlaintext bytes).
  std::vector<uint8_t> Seal(uint8_t contentType, std::span<const uint8_t> data);
  // The next generation of the server's keys, as after its KeyUpdate.
  void UpdateKeys() { (void)sealer_.Update(); }

  // The records of the client's output during the handshake: each as its
  // type and body, a protected one opened with the client's handshake keys
  // (its inner type then). An unopenable record ends the list.
  struct ClientRecord {
    uint8_t Type;
    std::vector<uint8_t> Body;
  };
  std::vector<ClientRecord> ReadClient(std::span<const uint8_t> output);

 private:
  std::vector<uint8_t> transcriptHash() const;

  const Suite* suite_ = nullptr;
  std::vector<uint8_t> transcript_;
  std::vector<uint8_t> helloRecord_;
  std::vector<uint8_t> pending_;
  Secret handshakeSecret_, serverHandshake_;
  RecordCipher sealer_, opener_;
};

}  // namespace vrx::tls13
