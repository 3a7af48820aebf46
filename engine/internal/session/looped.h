// A carrier that belongs to one event loop: its lane's tasks run there.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace vrx::session {

class Looped {
 public:
  virtual ~Looped() = default;
  virtual boost::asio::any_io_executor Executor() const = 0;
};

}  // namespace vrx::session
