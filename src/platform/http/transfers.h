// The peer transfers of one event loop (base::TransferLoop): libcurl's multi-socket interface
// driven by the loop, so a request's exchange with the object store, the identity server or the
// mail server suspends its fiber instead of holding the thread. The transfers of a loop share
// one multi handle, and so its cache of open connections to the peers.
#pragma once

#include <memory>

#include "platform/base/transfer.h"

namespace boost::asio {
class io_context;
}

namespace http {

std::unique_ptr<base::TransferLoop> NewLoopTransfers(boost::asio::io_context& loop);

}  // namespace http
