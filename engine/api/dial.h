// Reaching the running engine: its published socket, and the check, before
// a single request is sent, that root's engine program serves it.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "engine/api/client.h"
#include "engine/api/pipe.h"
#include "engine/internal/localsock/localsock.h"

namespace vrx::api {

inline const vrx::Error ErrVerify = errs::New("api: the pipe server is not the expected engine");

inline constexpr auto dialTimeout = std::chrono::seconds(5);

struct DialOptions {
  // A socket chosen by the caller: nothing is read from the store and the
  // server is not verified.
  std::string Pipe;
  // The program the server must run; empty: vrx-engine beside the calling
  // program.
  std::string ExpectImage;
  // A folder the server's program must lie in; when set it replaces the
  // ExpectImage check.
  std::string ExpectDir;
  // Where the published record is read, and the folder its socket must be
  // in.
  std::string Store = std::string(StoreDir);
  std::string Dir = std::string(RuntimeDir);
};

boost::asio::awaitable<Result<ClientPtr>> Dial(Context ctx, DialOptions o);

// Whether both paths name one existing file (links followed).
bool sameFile(const std::string& a, const std::string& b);

// The peer must be root and the published process, running the expected
// program; gives that program's path. Errors wrap ErrVerify.
Result<std::string> verifyServer(const localsock::Peer& peer, const Published& pub, const DialOptions& o);

}  // namespace vrx::api
