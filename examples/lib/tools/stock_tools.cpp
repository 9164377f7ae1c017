/*
 * Builds two agent tools that return random stock data for whatever symbol they are given. Each
 * factory fills an options object with a name, a description, an input schema and a lambda, then
 * moves it into a structured tool. The lambdas capture nothing, so calls share no state here
 * beyond the logger. Each call reads its arguments, logs the request with the symbol as typed and
 * answers with the symbol in upper case.
 */
#include "tools/stock_tools.hpp"

#include "tools/json_integers.hpp"
#include "tools/random.hpp"
#include "tools/text_forms.hpp"

#include "velk_agents/utils/logger_manager.hpp"

#include <velk/errors.hpp>

#include <boost/json/array.hpp>

#include <algorithm>

namespace velk_agents::examples::tools::stock_tools {

namespace json = boost::json;
using velk::chat::FieldSpec;
using velk::chat::FieldType;

namespace {
velk::logging::Logger& logger() {
    // The lookup runs on the first call only, even when several threads arrive at once; later
    // calls reuse the stored reference.
    static auto& l = velk_agents::utils::LoggerManager().get_logger("velk_agents.examples.tools.stock_tools");
    return l;
}
}  // namespace

velk::chat::Schema StockPriceInput() {
    return velk::chat::Schema(
        "StockPriceInput", "Input for the stock price tool.",
        {FieldSpec{.name = "symbol", .type = FieldType::String,
                   .description = "The stock symbol (e.g., AAPL, MSFT) to get the price for."}});
}

// The default of 7 for "days" matters to the tool function, which looks the key up with at() and
// so throws when it is absent.
velk::chat::Schema StockNewsInput() {
    return velk::chat::Schema(
        "StockNewsInput", "Input for the stock news tool.",
        {FieldSpec{.name = "symbol", .type = FieldType::String,
                   .description = "The stock symbol (e.g., AAPL, MSFT) to get news for."},
         FieldSpec{.name = "days", .type = FieldType::Integer, .description = "Number of days of news to retrieve.",
                   .default_value = json::value(7)}});
}

velk::chat::ToolPtr get_stock_price() {
    velk::chat::StructuredTool::Options o;
    o.name = "get_stock_price";
    o.description = "Get current stock price and performance data for a given symbol.";
    o.args_schema = StockPriceInput();
    o.func = [](const json::object& args, const velk::chat::RunnableConfig&) -> velk::chat::ToolOutput {
        const std::string symbol(args.at("symbol").as_string());
        logger().info("Getting stock price for " + symbol);
        const double price = round2(random_uniform(100, 1000));
        const double change = round2(random_uniform(-10, 10));
        // Computed from the two values already rounded, so the percentage agrees with the figures
        // returned beside it: a price of 300 and a change of -7.5 give -2.5. The price starts at
        // 100, which keeps the divisor away from zero.
        const double change_percent = round2((change / price) * 100);
        return json::value(json::object{{"symbol", ascii_upper(symbol)},
                                        {"price", price},
                                        {"change", change},
                                        {"change_percent", change_percent},
                                        {"currency", "USD"}});
    };
    return velk::chat::StructuredTool::from_function(std::move(o));
}

velk::chat::ToolPtr get_stock_news() {
    velk::chat::StructuredTool::Options o;
    o.name = "get_stock_news";
    o.description = "Get recent news for a stock for a specified number of days.";
    o.args_schema = StockNewsInput();
    o.func = [](const json::object& args, const velk::chat::RunnableConfig&) -> velk::chat::ToolOutput {
        const std::string symbol(args.at("symbol").as_string());
        std::int64_t days = 0;
        // Accepts only values that read as a 64-bit integer; anything else ends the call before a
        // log entry or a draw is made.
        if (read_int64(args.at("days"), days) != IntegerRead::ok)
            throw velk::ValueError("days must be an integer from -9223372036854775808 to 9223372036854775807");
        logger().info("Getting stock news for " + symbol + " for the last " + std::to_string(days) + " days");
        const std::string s = ascii_upper(symbol);
        const std::vector<std::string> headlines = {
            s + " announces breakthrough in AI technology",
            "Analysts raise price target for " + s,
            s + " reports better than expected earnings",
            "New product launch boosts " + s + " shares",
            s + " partners with a major tech firm",
            "Regulatory changes impact " + s + "'s sector",
            s + " to release new sustainability report",
        };
        json::array news;
        // The cap of 7 equals the number of headlines above and has to change with that list,
        // since a sample of distinct entries cannot be larger than its source. For 30 days all
        // seven come back in random order, for 0 days the list is empty, and "days" still reports
        // the number asked for.
        for (auto& h : random_sample(headlines, std::min<std::int64_t>(days, 7))) news.emplace_back(h);
        return json::value(json::object{{"symbol", s}, {"news", std::move(news)}, {"days", days}});
    };
    return velk::chat::StructuredTool::from_function(std::move(o));
}

}  // namespace velk_agents::examples::tools::stock_tools
