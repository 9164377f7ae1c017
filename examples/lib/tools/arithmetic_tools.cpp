/*
 * Adds two 64-bit integers with an overflow check and offers the result to two agent tool kits.
 * The ADK `add_numbers` and the LangChain tool share `add_text`, which turns the reason given by
 * `checked_sum` into an error text, so a failed addition is still an answer. `sum_numbers` takes
 * native integers instead, writes its line first and throws on overflow.
 */
#include "tools/adk_arithmetic_tools.hpp"
#include "tools/docstring.hpp"
#include "tools/json_integers.hpp"
#include "tools/langchain_arithmetic_tools.hpp"

#include <velk/errors.hpp>

#include <boost/json/object.hpp>

#include <string>

namespace velk_agents::examples::tools {

namespace {

// The checked sum of two JSON integers: the reason of the failure, or none.
std::string checked_sum(const boost::json::value& a, const boost::json::value& b, std::int64_t& sum) {
    std::int64_t x = 0, y = 0;
    // Both values are read before either is judged, so a wrong kind outranks a range problem: a
    // text together with 2^63 reports "both arguments must be integers".
    const IntegerRead ra = read_int64(a, x), rb = read_int64(b, y);
    if (ra == IntegerRead::not_an_integer || rb == IntegerRead::not_an_integer) return "both arguments must be integers";
    if (ra == IntegerRead::out_of_range || rb == IntegerRead::out_of_range) return "integer out of range";
    // The builtin returns true when the exact sum does not fit, without the undefined behaviour of
    // a plain signed overflow: INT64_MAX and 1 end here. `sum` is meaningful only when the
    // returned reason is empty.
    if (__builtin_add_overflow(x, y, &sum)) return "integer overflow";
    return {};
}

std::string add_text(const boost::json::value& a, const boost::json::value& b) {
    std::int64_t sum = 0;
    std::string why = checked_sum(a, b, sum);
    // An empty reason is the mark of success, so each failure in `checked_sum` needs a non-empty
    // text.
    if (!why.empty()) return "Error: Could not add numbers. Reason: " + why;
    return std::to_string(sum);
}

}  // namespace

namespace adk_arithmetic_tools {

// Filled during static initialisation, so a static initialiser in another source file cannot count
// on this text being ready.
const std::string ADD_NUMBERS_DOC = docstring({
    "Adds two integer numbers together and returns the result as a string.",
    "",
    "For example, to add 5 and 3, you would call this with a=5 and b=3.",
    "",
    "Args:",
    "    a: The first number.",
    "    b: The second number.",
    "",
    "Returns:",
    "    The sum of the two numbers as a string, or an error message if addition fails.",
});

const std::string SUM_NUMBERS_DOC = docstring({
    "Adds two integer numbers together and returns the integer result.",
    "",
    "Used specifically in Google ADK examples where an integer return is expected.",
    "",
    "Args:",
    "    a: The first number.",
    "    b: The second number.",
    "",
    "Returns:",
    "    The sum of the two numbers as an integer.",
});

std::string add_numbers(const boost::json::value& a, const boost::json::value& b) { return add_text(a, b); }

std::int64_t sum_numbers(std::int64_t a, std::int64_t b, std::ostream& out) {
    out << "Tool executed: sum_numbers(" << a << ", " << b << ")\n";
    std::int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) throw velk::ValueError("integer overflow");
    return sum;
}

}  // namespace adk_arithmetic_tools

namespace langchain_arithmetic_tools {

velk::chat::ToolPtr add_numbers() {
    using velk::chat::FieldSpec;
    using velk::chat::FieldType;
    velk::chat::StructuredTool::Options o;
    o.name = "add_numbers";
    o.description = docstring({
        "Adds two numbers and returns the result as a string.",
        "",
        "This is a self-contained LangChain tool.",
        "For example:",
        "add_numbers(a=5, b=3)",
    });
    FieldSpec a{.name = "a", .type = FieldType::Integer};
    FieldSpec b{.name = "b", .type = FieldType::Integer};
    o.args_schema = velk::chat::Schema("add_numbers", "", {a, b});
    o.func = [](const boost::json::object& args, const velk::chat::RunnableConfig&) -> velk::chat::ToolOutput {
        // at() throws on an absent key; the lambda relies on the schema above, where "a" and "b"
        // have no default.
        return add_text(args.at("a"), args.at("b"));
    };
    return velk::chat::StructuredTool::from_function(std::move(o));
}

}  // namespace langchain_arithmetic_tools

}  // namespace velk_agents::examples::tools
