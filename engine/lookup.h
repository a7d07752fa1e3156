#pragma once

// Host-name lookups with the system resolver that closing never waits for. The system resolver
// cannot be cancelled, so each lookup runs on a thread of its own; a lookup that its loop gave up
// on (or whose loop is gone) finishes there and its answer is dropped. Engine sources only.

#include <string>
#include <vector>

#include "common/error.h"
#include "engine/asio.h"

namespace quillnet::engine {

// The addresses of `host` (IP literals answered at once). Runs on the executor's io_context;
// fails with "lookup <host>: abandoned" once abandonLookups is called for that context.
awaitable<Result<std::vector<asio::ip::address>>> systemLookup(asio::any_io_executor executor,
                                                               std::string host);

// Ends every lookup in progress on `io`, and every later one, with the "abandoned" error: the
// context is closing. Call on the context's own thread.
void abandonLookups(asio::io_context& io);

}  // namespace quillnet::engine
