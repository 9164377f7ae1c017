#pragma once
/// @file
/// @brief Python text forms of JSON values, for texts that the system prints or hands to a
/// model: `str()`, `repr()`, `json.dumps`, `pprint.pformat` and float repr.
///
/// Boost.JSON's `serialize` is for the wire only; these reproduce CPython 3.11 byte for byte
/// (int vs float kept apart by the JSON kind: int64/uint64 are ints, double is a float).

#include <boost/json/value.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace velk {

/// Python's `repr(float)`: the shortest text that reads back the same double
/// ("2.0", "1e-05", "1e+16", "0.1", "inf", "nan").
std::string float_repr(double v);

/// Python's `repr(str)`: quotes chosen as Python does, escapes for control and
/// non-printable characters.
std::string py_repr_str(std::string_view s);

/// Python's `repr()` of the value: {'a': 1, 'b': [True, None, 2.5]}.
std::string py_repr(const boost::json::value& v);

/// Python's `str()` of the value: a string is itself, anything else its repr.
std::string py_str(const boost::json::value& v);

/// Python's type name of the value, as error texts and log lines name it: "NoneType",
/// "bool", "int" (int64 and uint64), "float", "str", "list" or "dict".
std::string_view py_type_name(const boost::json::value& v) noexcept;

struct JsonDumpsOptions {
    /// Escape every non-ASCII character as \uXXXX (surrogate pairs above U+FFFF).
    bool ensure_ascii = true;
    /// Pretty-print with this many spaces per level (items then end lines without a
    /// trailing blank, as Python's `indent`); none for one line.
    std::optional<int> indent;
    /// Sort object keys.
    bool sort_keys = false;
};

/// Python's `json.dumps` with its default separators ", " and ": " (", " becomes ","
/// at line ends when indenting).
std::string json_dumps(const boost::json::value& v, const JsonDumpsOptions& options = {});

/// Python's `pprint.pformat` (dicts sorted by key, width 80, indent 1).
std::string pformat(const boost::json::value& v, int width = 80, bool sort_dicts = true);

}  // namespace velk
