#include "velk/clock.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace velk {

namespace {

// Writes `v` as `width` decimal digits at `p`, with leading zeros; returns the end.
char* put_digits(char* p, long long v, int width) noexcept {
    for (int i = width - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
    return p + width;
}

}  // namespace

std::string utc_now_iso() {
    auto now = std::chrono::system_clock::now();
    auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
    std::time_t t = std::chrono::system_clock::to_time_t(secs);
    // The text up to the seconds changes once a second: each thread keeps the last one,
    // so that most stamps cost no calendar conversion.
    struct Second {
        std::time_t t = 0;
        char text[19];  // "YYYY-MM-DDTHH:MM:SS"
        bool set = false;
    };
    thread_local Second last;
    if (!last.set || last.t != t) {
        std::tm tm{};
        gmtime_r(&t, &tm);
        int year = tm.tm_year + 1900;
        if (year < 0 || year > 9999) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06lld+00:00", year, tm.tm_mon + 1,
                          tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<long long>(micros));
            return buf;
        }
        // The same text as the format above gives, without the cost of a formatted print.
        char* p = put_digits(last.text, year, 4);
        *p++ = '-';
        p = put_digits(p, tm.tm_mon + 1, 2);
        *p++ = '-';
        p = put_digits(p, tm.tm_mday, 2);
        *p++ = 'T';
        p = put_digits(p, tm.tm_hour, 2);
        *p++ = ':';
        p = put_digits(p, tm.tm_min, 2);
        *p++ = ':';
        put_digits(p, tm.tm_sec, 2);
        last.t = t;
        last.set = true;
    }
    // Every status update carries a timestamp: the second's text, then the microseconds.
    char buf[32];
    std::memcpy(buf, last.text, sizeof last.text);
    char* p = buf + sizeof last.text;
    *p++ = '.';
    p = put_digits(p, micros, 6);
    std::memcpy(p, "+00:00", 6);
    p += 6;
    return std::string(buf, static_cast<std::size_t>(p - buf));
}

}  // namespace velk
