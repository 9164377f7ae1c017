/*
 * Reduces a JSON value to true or false: null, false, numeric zero and empty strings, arrays or
 * objects are false, the rest true.
 */
#include "velk/truthy.hpp"

namespace velk {

bool is_truthy(const boost::json::value& v) noexcept {
    switch (v.kind()) {
        case boost::json::kind::null: return false;
        case boost::json::kind::bool_: return v.get_bool();
        case boost::json::kind::int64: return v.get_int64() != 0;
        case boost::json::kind::uint64: return v.get_uint64() != 0;
        // Negative zero equals 0.0 and is false; NaN differs from it and is true.
        case boost::json::kind::double_: return v.get_double() != 0.0;
        case boost::json::kind::string: return !v.get_string().empty();
        case boost::json::kind::array: return !v.get_array().empty();
        case boost::json::kind::object: return !v.get_object().empty();
    }
    return false;
}

}  // namespace velk
