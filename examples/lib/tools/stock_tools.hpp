#pragma once
/// @file
/// @brief Stock tools with made-up sample data: a price and recent headlines for any symbol.

#include <chat/schema.hpp>
#include <chat/tools.hpp>

namespace velk_agents::examples::tools::stock_tools {

/// Input for the stock price tool: a required "symbol".
velk::chat::Schema StockPriceInput();
/// Input for the stock news tool: a required "symbol" and "days" (integer, default 7).
velk::chat::Schema StockNewsInput();

/// @brief The tool "get_stock_price": {"symbol" (upper case), "price" (100..1000),
/// "change" (-10..10), "change_percent", "currency": "USD"}, all rounded to two decimals.
velk::chat::ToolPtr get_stock_price();

/// @brief The tool "get_stock_news": {"symbol", "news": min(days, 7) distinct headlines in
/// the order drawn, "days": as given}.
/// @par Errors
/// A negative "days" fails with `velk::ValueError` (a negative count cannot be drawn).
velk::chat::ToolPtr get_stock_news();

}  // namespace velk_agents::examples::tools::stock_tools
