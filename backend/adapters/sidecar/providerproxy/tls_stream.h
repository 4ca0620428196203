#pragma once
// A TLS client connection to an https proxy (OpenSSL with the system's trust
// store, the proxy's host as server name and as the name the certificate must
// carry). Once the proxy has opened the tunnel, Detach hands the tunnel on as
// a plain socket: a task of its own moves bytes between that socket and the
// TLS connection, so tunnel copies work on it like on any other connection.
//
// Thread-safety: one thread until Detach; afterwards the pump owns the TLS
// connection.

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "backend/contract/errors/result.h"
#include "backend/primitives/ctx/context.h"
#include "backend/primitives/sys/unique_fd.h"

namespace zolt::sidecar::providerproxy {

class TlsStream {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;

  // Runs the handshake over the connected `fd`, bounded by the context only.
  static Result<std::unique_ptr<TlsStream>> Handshake(const ctx::Context& context, sys::UniqueFd fd,
                                                      const std::string& server_name);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  Result<void> WriteAll(std::string_view data, const ctx::Context& context, Deadline deadline);
  // At least one byte, or an error ("unexpected EOF" at the end).
  Result<std::size_t> ReadSome(std::span<char> out, const ctx::Context& context, Deadline deadline);

  // The tunnel as a plain socket; the stream is consumed.
  static Result<sys::UniqueFd> Detach(std::unique_ptr<TlsStream> stream);

  struct State;

 private:
  explicit TlsStream(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace zolt::sidecar::providerproxy
