#pragma once
// The loopback HTTP listener that serves the native host's two paths until
// the session MCP server owns the program's loopback listener. Start binds
// port 0, hands the URL to the service (SetListener) when asked, and serves
// each connection on its own task with read and write deadlines of the
// service's request deadline; Close stops accepting, cuts open connections,
// unbinds the service (CloseListener) and waits for every task.
//
// Thread-safety: Start and Close from the owner; everything else is internal.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "backend/adapters/nativehost/service.h"
#include "backend/contract/errors/result.h"

namespace zolt::nativehost {

class Listener {
 public:
  struct StartOptions {
    std::string address = "127.0.0.1";
    // Bind the service to this listener (SetListener now, CloseListener at
    // Close). A second listener on another address (tests) leaves it unset.
    bool bind_service = true;
  };
  static Result<std::unique_ptr<Listener>> Start(Service& service, const StartOptions& options);
  ~Listener();  // Closes.
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  std::uint16_t port() const;
  // "http://<address>:<port>" (IPv6 addresses in brackets).
  std::string URL() const;
  void Close();

  struct State;

 private:
  explicit Listener(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace zolt::nativehost
