/*
 * Sets up the process-wide root logger and renders log records, either as one line of coloured
 * JSON or through a format string. LoggerManager objects share one state: the first to be
 * constructed replaces the root's handlers, and later ones find that done. Fetching a logger first
 * runs the PII handler set-up for its name. Format changes build a new formatter and hand it to
 * the handlers recorded in the state, under its lock. The JSON formatter masks values under secret
 * keys and colours message strings as it writes, while the coloured formatter alters a copy of the
 * record.
 */
#include "velk_agents/utils/logger_manager.hpp"

#include "qira_core/logger/regex_pii_logger_handler.hpp"
#include "qira_core/logger/secret_masking.hpp"
#include "velk/errors.hpp"
#include "velk/text.hpp"
#include "velk/utf8.hpp"

#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <mutex>

namespace velk_agents::utils {

namespace logging = velk::logging;

namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian), after H. Hinnant.
void civil_from_days(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) noexcept {
    // Counts from 1 March of year 0, so that a leap day falls at the end of the counted year. For
    // z = 0 the shifted value lies in era 4 with yoe 369 and doy 306, giving mp 10, day 1, month 1
    // and year 1969, which the last step raises to 1970.
    z += 719468;
    // Division truncates toward zero, so negative values are shifted first to land in the era
    // below.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the counted year that began the March before, hence the extra
    // year.
    if (m <= 2) ++y;
}

// Rounds toward minus infinity, for times before 1970: -1 second gives day -1 and second 86399 of
// that day, where plain division would give day 0 and a negative remainder.
std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Writes two digits and moves the caller's pointer past them. The value must be below 100, or the
// first character is no digit.
void put2(char*& p, unsigned v) noexcept {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
}

// The creation time as UTC ISO 8601 with the offset: microseconds rounded half to even, the
// fraction left out when it is zero. Appended to `out`.
void append_utc_timestamp(std::string& out, double created) {
    // The fallback to zero prints as 1970-01-01T00:00:00+00:00, and the bound keeps the conversion
    // to a 64-bit integer below within range.
    if (!std::isfinite(created) || std::fabs(created) > 2.5e11) created = 0;  // outside any calendar we print
    double ipart = 0;
    const double frac = std::modf(created, &ipart);
    double us = std::nearbyint(frac * 1e6);  // the default rounding mode: half to even
    // Rounding can reach a full second, as 0.9999999 does, and is carried over. The fraction has
    // the sign of the time, so -0.25 becomes 750000 microseconds of the second before, printed as
    // 23:59:59.750000 on 1969-12-31.
    if (us >= 1e6) {
        us -= 1e6;
        ipart += 1;
    } else if (us < 0) {
        us += 1e6;
        ipart -= 1;
    }
    const auto secs = static_cast<std::int64_t>(ipart);
    const std::int64_t days = floor_div(secs, 86400);
    const auto sod = static_cast<unsigned>(secs - days * 86400);
    std::int64_t y = 0;
    unsigned m = 0, d = 0;
    civil_from_days(days, y, m, d);
    // Within the bound above the longest text is 33 characters: five for a negative year and 28
    // for the rest.
    char buf[48];
    char* p = buf;
    if (y < 0 || y > 9999) {
        p += std::snprintf(p, 16, "%04lld", static_cast<long long>(y));
    } else {
        const auto yy = static_cast<unsigned>(y);
        put2(p, yy / 100);
        put2(p, yy % 100);
    }
    *p++ = '-';
    put2(p, m);
    *p++ = '-';
    put2(p, d);
    *p++ = 'T';
    put2(p, sod / 3600);
    *p++ = ':';
    put2(p, sod / 60 % 60);
    *p++ = ':';
    put2(p, sod % 60);
    if (us != 0) {
        auto u = static_cast<unsigned>(us);
        *p++ = '.';
        // Fills six places from the right, which keeps leading zeros: 1500 microseconds print as
        // .001500.
        for (int k = 5; k >= 0; --k) {
            p[k] = static_cast<char>('0' + u % 10);
            u /= 10;
        }
        p += 6;
    }
    std::memcpy(p, "+00:00", 6);
    p += 6;
    out.append(buf, static_cast<std::size_t>(p - buf));
}

bool is_ascii_space(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Appends the JSON text with every match of  "message":\s*"((?:[^"\\]|\\.)*)"  replaced by
// "message": "<color><group><reset>"  (all matches, left to right, as re.sub does).
void append_colored_message_values(std::string& out, std::string_view json, std::string_view color) {
    static constexpr std::string_view key = "\"message\":";
    // copied marks the end of the input already written, from the place where the search goes on.
    // A failed match moves only from, so the text passed over is still written later.
    std::size_t copied = 0;
    std::size_t from = 0;
    while (true) {
        std::size_t at = json.find(key, from);
        if (at == std::string_view::npos) break;
        std::size_t i = at + key.size();
        while (i < json.size() && is_ascii_space(json[i])) ++i;
        if (i >= json.size() || json[i] != '"') {
            from = at + 1;
            continue;
        }
        const std::size_t content = ++i;
        bool closed = false;
        while (i < json.size()) {
            const char c = json[i];
            if (c == '"') {
                closed = true;
                break;
            }
            if (c == '\\') {
                // "\\." : '.' takes any character but a line end.
                if (i + 1 >= json.size() || json[i + 1] == '\n') break;
                // The escaped character is skipped together with its backslash, so an escaped
                // quote does not end the value.
                i += 2;
                continue;
            }
            ++i;
        }
        if (!closed) {
            from = at + 1;
            continue;
        }
        out.append(json.substr(copied, at - copied));
        out += "\"message\": \"";
        out += color;
        out.append(json.substr(content, i - content));
        out += COLOR_RESET;
        out += '"';
        // Goes on after the closing quote, so text inside a coloured value is not searched again.
        copied = from = i + 1;
    }
    out.append(json.substr(copied));
}

// State shared by all LoggerManager objects. During initialisation instance_lock is held while
// lock is taken, so code that holds lock must not construct a LoggerManager.
struct ManagerState {
    std::mutex instance_lock;  // guards the one-time initialisation
    bool initialized = false;

    mutable std::mutex lock;  // guards the fields below
    logging::Logger* root = nullptr;
    // The handlers that receive formatter changes; one attached directly to the root logger is not
    // in this list.
    std::vector<std::shared_ptr<logging::Handler>> handlers;
    std::shared_ptr<const logging::Formatter> formatter;
    std::string output_format = "standardized";
    // Empty means that the default PII set-up of qira_core is used.
    detail::PiiInitializer initializer;
};

ManagerState& state() {
    // Never destroyed: modules may log while the program exits.
    static auto* s = new ManagerState;
    return *s;
}

std::shared_ptr<const logging::Formatter> traditional_formatter(std::string fmt, std::optional<std::string> datefmt) {
    return std::make_shared<const ColoredFormatter>(std::move(fmt), std::move(datefmt));
}

}  // namespace

// Matches the named levels exactly; any other number, also one between two of them, gets
// COLOR_WHITE.
std::string_view level_color(int levelno) noexcept {
    switch (levelno) {
        case logging::DEBUG: return "\x1b[0m";
        case logging::INFO: return "\x1b[32m";
        case logging::WARNING: return "\x1b[33m";
        case logging::ERROR: return "\x1b[31m";
        case logging::CRITICAL: return "\x1b[35m";
        default: return COLOR_WHITE;
    }
}

// ---------------------------------------------------------------------------------------------

StandardizedFormatter::StandardizedFormatter() = default;

// The record's own "error" object comes first, even when it is empty; the exception is used only
// without one. A record with neither gives nullopt.
std::optional<boost::json::object> StandardizedFormatter::_extract_error_info(const logging::LogRecord& record) {
    if (const auto* err = record.find_attribute("error"); err && err->is_object()) return err->get_object();
    if (record.exc_info) {
        boost::json::object details;
        details["message"] = velk::error_text(record.exc_info);
        details["code"] = "EXCEPTION";
        details["stacktrace"] = logging::format_exception_text(record.exc_info);
        return details;
    }
    return std::nullopt;
}

namespace {

// Appends the string as json.dumps(..., ensure_ascii=False) writes it: quotes, backslashes and
// control characters escaped, everything else as it is; invalid UTF-8 becomes U+FFFD. Runs of
// plain bytes are copied at once.
void append_json_string_body(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    std::size_t run = 0, i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        // Writes the plain bytes gathered since run before the special one is handled; each branch
        // then starts a new run behind it.
        out.append(s.data() + run, i - run);
        if (c >= 0x80) {
            std::size_t j = i;
            const char32_t cp = velk::utf8_decode(s, j);
            // U+FFFD from the decoder means either a broken sequence or that very character in the
            // input. Only the exact bytes ef bf bd count as the character and are copied;
            // otherwise a replacement is written.
            if (cp == 0xfffd && !(j - i == 3 && s.compare(i, 3, "\xef\xbf\xbd") == 0)) velk::utf8_append(out, 0xfffd);
            else out.append(s.data() + i, j - i);
            i = run = j;
            continue;
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xf];
                break;
        }
        run = ++i;
    }
    out.append(s.data() + run, i - run);
}

void append_json_string(std::string& out, std::string_view s) {
    out += '"';
    append_json_string_body(out, s);
    out += '"';
}

// Searches nested objects and arrays, so that a value is copied for masking only when some key in
// it calls for it.
bool contains_secret(const boost::json::value& v) noexcept {
    if (const auto* o = v.if_object()) {
        for (const auto& kv : *o)
            if (qira_core::logger::is_secret_key(kv.key()) || contains_secret(kv.value())) return true;
    } else if (const auto* a = v.if_array()) {
        for (const auto& e : *a)
            if (contains_secret(e)) return true;
    }
    return false;
}

// Appends one value of the entry under `key`, with secrets masked (S3) and every nested
// "message" string coloured.
void append_entry_value(std::string& out, std::string_view key, const boost::json::value& v, std::string_view color) {
    // A secret key masks the whole value, whatever its type. Null stays null, which shows that
    // nothing was set.
    if (!v.is_null() && qira_core::logger::is_secret_key(key)) {
        append_json_string(out, qira_core::logger::MASKED_SECRET);
        return;
    }
    switch (v.kind()) {
        case boost::json::kind::string:
            append_json_string(out, v.get_string());
            return;
        case boost::json::kind::int64:
        case boost::json::kind::uint64: {
            // The longest 64-bit integer takes 20 characters, sign included.
            char buf[24];
            auto r = v.is_int64() ? std::to_chars(buf, buf + sizeof buf, v.get_int64())
                                  : std::to_chars(buf, buf + sizeof buf, v.get_uint64());
            out.append(buf, r.ptr);
            return;
        }
        case boost::json::kind::bool_:
            out += v.get_bool() ? "true" : "false";
            return;
        case boost::json::kind::null:
            out += "null";
            return;
        default:
            break;
    }
    velk::JsonDumpsOptions options;
    options.ensure_ascii = false;
    std::string piece;
    // Masking works in place, so it is done on a copy and the record keeps its values. It comes
    // before the dump, and colouring comes last because it works on the finished JSON text.
    if (contains_secret(v)) {
        boost::json::value masked = v;
        qira_core::logger::mask_secret_values(masked);
        piece = velk::json_dumps(masked, options);
    } else {
        piece = velk::json_dumps(v, options);
    }
    append_colored_message_values(out, piece, color);
}

bool is_fixed_key(std::string_view k) noexcept {
    return k == "level" || k == "timestamp" || k == "message";
}

}  // namespace

// The entry {"level", "timestamp", "message", ["error"], extras...} is written straight into
// the line instead of being built and dumped: same text as json.dumps of that entry followed by
// the colouring of every "message" string, without copying the record's values.
std::string StandardizedFormatter::format(logging::LogRecord& record) const {
    const std::string_view color = level_color(record.levelno);

    // Error details go fourth: the record's "error" mapping, else its exception's details.
    const boost::json::value* error_value = nullptr;
    // Owns the details that error_value may point to, so it has to live until the line is written.
    boost::json::value exception_details;
    // Below ERROR no details are gathered, and an "error" attribute is then treated like the other
    // extras.
    if (record.levelno >= logging::ERROR) {
        const auto* err = record.find_attribute("error");
        if (err && err->is_object()) {
            if (!err->get_object().empty()) error_value = err;
        } else if (auto details = _extract_error_info(record); details && !details->empty()) {
            exception_details = std::move(*details);
            error_value = &exception_details;
        }
    }

    // Attributes named like a fixed key replace its value in place.
    const boost::json::value* level_value = nullptr;
    const boost::json::value* timestamp_value = nullptr;
    const boost::json::value* message_value = nullptr;
    // An "error" attribute that is not an object, such as plain text, also wins over the exception
    // details found above, while keeping the fourth place.
    for (const auto& kv : record.attributes) {
        const std::string_view k = kv.key();
        if (k == "level") level_value = &kv.value();
        else if (k == "timestamp") timestamp_value = &kv.value();
        else if (k == "message") message_value = &kv.value();
        else if (k == "error" && error_value) error_value = &kv.value();
    }

    std::string out;
    out.reserve(256 + record.msg.size() + record.attributes.size() * 48);
    out += COLOR_GREY;
    out += "{\"level\": ";
    if (level_value) append_entry_value(out, "level", *level_value, color);
    else append_json_string(out, record.levelname);
    out += ", \"timestamp\": ";
    if (timestamp_value) {
        append_entry_value(out, "timestamp", *timestamp_value, color);
    } else {
        out += '"';
        append_utc_timestamp(out, record.created);
        out += '"';
    }
    out += ", ";
    if (message_value && !message_value->is_string()) {
        out += "\"message\": ";
        append_entry_value(out, "message", *message_value, color);
    } else {
        std::string_view message = message_value ? std::string_view(message_value->get_string()) : record.get_message();
        // Declared outside the if because message may become a view of it and is read further
        // down.
        std::string cut;
        // Fewer bytes than the cap means fewer code points too; count only when it may matter.
        if (!message_value && message.size() > MAX_MESSAGE_LENGTH && velk::utf8_length(message) > MAX_MESSAGE_LENGTH) {
            // The cut counts code points, so no character is split, and the marker is added on top
            // of the limit. A message taken from an attribute is not shortened.
            cut = velk::utf8_cut(message, MAX_MESSAGE_LENGTH);
            cut += TRUNCATED_MESSAGE;
            message = cut;
        }
        // The colouring pattern's replacement, applied as the value is written.
        out += "\"message\": \"";
        out += color;
        append_json_string_body(out, message);
        out += COLOR_RESET;
        out += '"';
    }
    if (error_value) {
        out += ", \"error\": ";
        append_entry_value(out, "error", *error_value, color);
    }
    for (const auto& kv : record.attributes) {
        const std::string_view k = kv.key();
        // Fixed keys and an error already written are skipped here, since the JSON object would
        // otherwise hold the same key twice.
        if (logging::is_standard_attribute(k) || is_fixed_key(k)) continue;
        if (k == "error" && error_value) continue;
        out += ", ";
        append_json_string(out, k);
        out += ": ";
        append_entry_value(out, k, kv.value(), color);
    }
    out += '}';
    out += COLOR_RESET;
    return out;
}

// ---------------------------------------------------------------------------------------------

ColoredFormatter::ColoredFormatter(std::string fmt, std::optional<std::string> datefmt)
    : Formatter(std::move(fmt), std::move(datefmt)) {}

std::string ColoredFormatter::format(logging::LogRecord& record) const {
    // Format a copy: the record goes on to other handlers as it came.
    logging::LogRecord copy = record;
    const std::string_view color = level_color(record.levelno);
    std::string msg;
    msg.reserve(color.size() + record.msg.size() + COLOR_RESET.size());
    msg += color;
    // Only the message is wrapped in colour before the base class formats the copy; the other
    // parts of the line stay uncoloured.
    msg += record.msg;
    msg += COLOR_RESET;
    copy.msg = std::move(msg);
    qira_core::logger::mask_secret_values(copy.attributes);
    return Formatter::format(copy);
}

// ---------------------------------------------------------------------------------------------

LoggerManager::LoggerManager() {
    auto& s = state();
    // Held during the whole set-up, so a second thread constructing a LoggerManager waits until
    // the root logger is ready.
    std::lock_guard guard(s.instance_lock);
    if (!s.initialized) {
        s.initialized = true;
        _initialize_root_logger();
    }
}

void LoggerManager::_initialize_root_logger() {
    auto& s = state();
    logging::Logger& root = logging::get_logger();
    for (const auto& h : root.handlers()) root.remove_handler(h);
    auto formatter = std::make_shared<const StandardizedFormatter>();
    auto handler = std::make_shared<logging::StreamHandler>();
    handler->set_formatter(formatter);
    {
        std::lock_guard guard(s.lock);
        s.root = &root;
        s.formatter = formatter;
        s.handlers = {handler};
    }
    // Attached only after the handler has its formatter and the state is filled, so no record
    // passes through a half-prepared handler.
    root.add_handler(handler);
    root.set_level(logging::INFO);
    root.set_propagate(false);
}

void LoggerManager::_init_qira_logger(std::optional<std::string_view> logger_name) {
    auto& s = state();
    logging::Logger& root = logging::get_logger();
    try {
        if (QIRA_CORE_AVAILABLE) {
            detail::PiiInitializer init;
            {
                std::lock_guard guard(s.lock);
                // Copied under the lock but called after its release: an initializer that uses
                // LoggerManager itself would otherwise block on the same mutex.
                init = s.initializer;
            }
            std::optional<std::string> name;
            if (logger_name) name = std::string(*logger_name);
            if (init) init(std::move(name), true);
            else qira_core::logger::init_regex_pii_logging_handler(std::move(name), true);
        } else {
            root.error("Qira_core is not available");
        }
    } catch (...) {
        // A failed PII set-up is logged on the root logger and not thrown, so get_logger still
        // returns a logger. Cancellations pass through.
        auto e = std::current_exception();
        if (velk::is_cancellation(e)) throw;
        root.error("Failed to initialize Regex PII logging handler: " + velk::error_text(e));
    }
}

// An empty name stands for the root logger. The PII set-up runs on every call, not just the first
// for a name, so callers do well to keep the returned reference.
logging::Logger& LoggerManager::get_logger(std::string_view name) {
    _init_qira_logger(name.empty() ? std::nullopt : std::optional<std::string_view>(name));
    return logging::get_logger(name);
}

void LoggerManager::set_level(int level) { logging::get_logger().set_level(level); }

void LoggerManager::set_output_format(std::string_view output_format) {
    if (output_format != "standardized" && output_format != "traditional")
        throw velk::ValueError("output_format must be either 'standardized' or 'traditional'");
    std::shared_ptr<const logging::Formatter> formatter;
    // Both branches start afresh: switching to traditional brings back the default log and date
    // formats, even if others had been set earlier.
    if (output_format == "standardized") formatter = std::make_shared<const StandardizedFormatter>();
    else formatter = traditional_formatter(std::string(DEFAULT_LOG_FORMAT), std::string(DEFAULT_DATE_FORMAT));
    auto& s = state();
    // The mode, the formatter and the handlers change under one lock, so the setters below find a
    // formatter that fits the mode they check.
    std::lock_guard guard(s.lock);
    s.output_format = std::string(output_format);
    s.formatter = formatter;
    for (const auto& h : s.handlers) h->set_formatter(formatter);
}

void LoggerManager::set_log_format(std::string_view log_format) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    if (s.output_format != "traditional")
        throw velk::ValueError(
            "set_log_format is only available in traditional mode. Use set_output_format('traditional') first.");
    // The new formatter keeps the current date format; set_date_format does the reverse and keeps
    // the log format, so the two can be called in either order.
    auto formatter = traditional_formatter(std::string(log_format), s.formatter->datefmt());
    s.formatter = formatter;
    for (const auto& h : s.handlers) h->set_formatter(formatter);
}

void LoggerManager::set_date_format(std::string_view date_format) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    if (s.output_format != "traditional")
        throw velk::ValueError(
            "set_date_format is only available in traditional mode. Use set_output_format('traditional') first.");
    auto formatter = traditional_formatter(s.formatter->fmt(), std::string(date_format));
    s.formatter = formatter;
    for (const auto& h : s.handlers) h->set_formatter(formatter);
}

void LoggerManager::add_handler(std::shared_ptr<logging::Handler> handler) {
    if (!handler) throw velk::TypeError("handler must be a Handler, not None");
    auto& s = state();
    std::lock_guard guard(s.lock);
    // Replaces whatever formatter the handler came with. From here on it also follows later format
    // changes, since it joins the recorded handlers. The root pointer must already have been set
    // by the root set-up.
    handler->set_formatter(s.formatter);
    s.root->add_handler(handler);
    s.handlers.push_back(std::move(handler));
}

std::string LoggerManager::output_format() const {
    auto& s = state();
    std::lock_guard guard(s.lock);
    return s.output_format;
}

std::shared_ptr<const logging::Formatter> LoggerManager::formatter() const {
    auto& s = state();
    std::lock_guard guard(s.lock);
    return s.formatter;
}

std::vector<std::shared_ptr<logging::Handler>> LoggerManager::handlers() const {
    auto& s = state();
    std::lock_guard guard(s.lock);
    // A copy of the list, so the caller can go through it without the lock; the handlers
    // themselves are shared.
    return s.handlers;
}

namespace detail {
// Takes effect at the next get_logger call. Passing an empty function brings back the default
// set-up.
void set_pii_initializer(PiiInitializer initializer) {
    auto& s = state();
    std::lock_guard guard(s.lock);
    s.initializer = std::move(initializer);
}
}  // namespace detail

}  // namespace velk_agents::utils
