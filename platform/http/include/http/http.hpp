#pragma once
/// @file
/// @brief The HTTP layer in one include.

#include <http/client.hpp>
#include <http/error.hpp>
#include <http/headers.hpp>
#include <http/server.hpp>
#include <http/sse.hpp>
#include <http/sse_parser.hpp>
#include <http/url.hpp>
