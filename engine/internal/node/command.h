// The administrative commands' way to the node: through the running node's
// control socket, or, only while no node holds the configuration directory,
// through its files under the directory lock.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include <boost/json/value.hpp>

#include "engine/internal/node/controlproto.h"
#include "engine/internal/node/devices.h"
#include "engine/internal/node/revoke.h"

namespace vrx::node {

inline constexpr std::chrono::seconds commandLimit{10};
inline constexpr std::chrono::seconds connectLimit{2};
inline constexpr std::chrono::milliseconds socketRetry{250};

template <class T>
struct commandResult {
  bool stopped = false;  // the node's files were used
  Result<T> result{boost::system::in_place_error, Error{}};
};

class Commander {
 public:
  std::string ConfigPath;
  std::string ControlPathText;  // empty: the default path
  std::chrono::milliseconds wait{0};

  commandResult<DeviceList> Devices();
  commandResult<Outcome> Revoke(std::string id);
  commandResult<Outcome> RotateSecret();
  commandResult<bool> SetLocked(bool locked);
  commandResult<node::Settings> Settings();
  commandResult<node::Settings> SetAllowPrivate(bool allow);
  commandResult<node::Settings> SetPorts(std::string ports);

 private:
  using decodeFn = std::function<Error(const boost::json::value* result)>;
  // Sends method; decode gets the result (null when none is expected).
  std::pair<bool, Error> do_(std::string method, std::optional<boost::json::value> params, bool wantResult,
                             const decodeFn& decode, const std::function<Error()>& offline);
  commandResult<node::Settings> updateSettings(settingsUpdate u);
};

// One exchange on the control socket; a failure to connect is marked so the
// caller may fall back to the files.
struct controlExchangeResult {
  boost::json::value result;
  Error err;
  bool dialFailed = false;
};
controlExchangeResult callControl(const std::string& path, const std::string& method,
                                  const std::optional<boost::json::value>& params,
                                  std::chrono::steady_clock::time_point deadline, bool wantResult);

}  // namespace vrx::node
