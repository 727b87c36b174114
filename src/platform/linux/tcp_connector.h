#pragma once
// The TCP connector on the system's resolver and non-blocking sockets.
#include <memory>

#include "platform/clock.h"
#include "platform/tcp_connector.h"

namespace kvx::platform::os {

// The clock times the connect and bounds its wait; it must outlive the connector.
std::unique_ptr<TcpConnector> make_tcp_connector(const Clock& clock);

}  // namespace kvx::platform::os
