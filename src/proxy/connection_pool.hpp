// Connections kept between calls: a connection whose exchange ended cleanly waits in its event
// loop's pool for the next call to the same provider, which saves a TCP (and TLS) handshake per
// call. Event-loop thread only.
#pragma once

#include "proxy/upstream_connection.hpp"

#include <boost/asio/any_io_executor.hpp>

namespace tavrik::proxy {

// A connection to `endpoint`: an idle one from this loop's pool, else a new one (see
// open_connection). `reused` says which.
asio::awaitable<std::unique_ptr<Connection>> acquire(const Endpoint& endpoint, bool bounded,
                                                     bool& reused, CallCancel* cancel);

// Puts a connection whose exchange has ended cleanly back for the next call, when
// the provider keeps it open and sent nothing beyond the answer.
void release(const asio::any_io_executor& executor, const Endpoint& endpoint,
             std::unique_ptr<Connection> connection, bool keep_alive,
             const beast::flat_buffer& unread);

}  // namespace tavrik::proxy
