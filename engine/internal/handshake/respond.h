// The responder over the device registry's asynchronous contract. Kept out
// of the handshake library, which the fuzz build compiles without coroutine
// support.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "engine/internal/handshake/responder.h"
#include "engine/internal/rt/context.h"

namespace vrx::handshake {

namespace asio = boost::asio;

// The device registry as the responder sees it. Safe to call concurrently.
class Admission {
 public:
  virtual ~Admission() = default;
  // Joins the Hello's session or creates one. ErrReplay, ErrRevoked and
  // ErrSessionUnknown are told apart; anything else means overloaded.
  virtual asio::awaitable<Result<Attachment>> Attach(Context ctx, PublicKey device, handshake::Hello hello) = 0;
  // Any error means overloaded.
  virtual asio::awaitable<Result<DeviceRecord>> Device(Context ctx, PublicKey device) = 0;
  // ErrRevoked, ErrLocked and ErrDeviceLimit are told apart; no filter and
  // no error make the responder silent.
  virtual asio::awaitable<Result<ReplayFilterPtr>> Enroll(Context ctx, PublicKey device, std::string name) = 0;
};

// Runs x to its end against the responder's registry.
inline asio::awaitable<Answer> drive(std::shared_ptr<Admission> adm, Context ctx, Exchange x) {
  while (x.Next() != Exchange::needNothing) {
    if (!adm) co_return Answer{{}, std::nullopt, ErrSilence};
    switch (x.Next()) {
      case Exchange::needDevice: x.DeviceFound(co_await adm->Device(ctx, x.DeviceKey())); break;
      case Exchange::needEnroll: x.Enrolled(co_await adm->Enroll(ctx, x.DeviceKey(), x.Hello().DeviceName)); break;
      case Exchange::needAttach: x.Attached(co_await adm->Attach(ctx, x.DeviceKey(), x.Hello())); break;
      case Exchange::needNothing: break;
    }
  }
  co_return x.Finish();
}

// For stream carriers. r must outlive the call.
inline asio::awaitable<Answer> Respond(const Responder& r, Context ctx, std::vector<uint8_t> message1) {
  return drive(r.Admission, std::move(ctx), r.Begin(message1, 0));
}

// For UDP carriers; id 0 is refused without reading the message.
inline asio::awaitable<Answer> RespondDatagram(const Responder& r, Context ctx, std::vector<uint8_t> message1,
                                               uint32_t id) {
  if (id == 0) {
    auto refused = []() -> asio::awaitable<Answer> { co_return Answer{{}, std::nullopt, ErrCarrierID}; };
    return refused();
  }
  return drive(r.Admission, std::move(ctx), r.Begin(message1, id));
}

}  // namespace vrx::handshake
