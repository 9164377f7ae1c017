/*
 * Declares the factories behind the client transports, each handing sole ownership of the new
 * object to its caller.
 */
#pragma once
// The three client transports, made by `connect_transport`.

#include "mcp/client.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <memory>

namespace velk::mcp::detail {

std::unique_ptr<ClientTransport> start_stdio_transport(const boost::asio::any_io_executor& ex,
                                                       StdioServerParameters params);
// A coroutine: its body starts when awaited, unlike the two plain functions around it.
boost::asio::awaitable<std::unique_ptr<ClientTransport>> open_sse_transport(SseServerParameters params);
std::unique_ptr<ClientTransport> make_streamable_http_transport(StreamableHttpParameters params);

}  // namespace velk::mcp::detail
