/*
 * Checks that personal data and secrets are masked before log text is written. mask_pii replaces
 * matches in plain text; init_regex_pii_logging_handler puts that masking on a logger as a
 * hierarchy filter, so records from child loggers pass through it before the logger's handlers and
 * formatters. The secret helpers go by key names instead of text patterns: is_secret_key judges a
 * name, mask_secret_values rewrites a JSON value in place, and loggable_text renders a masked
 * copy. The filter tests use fresh logger names, because an installed filter stays on its logger.
 */
#include "qira_core/logger/regex_pii_logger_handler.hpp"
#include "qira_core/logger/secret_masking.hpp"

#include "logging/hierarchy_filter.hpp"
#include "logging/logging.hpp"
#include "velk/errors.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <sstream>

namespace lg = velk::logging;
using qira_core::logger::init_regex_pii_logging_handler;
using qira_core::logger::is_secret_key;
using qira_core::logger::mask_pii;
using qira_core::logger::mask_secret_values;

// Pairs an input with its exact expected output, so both missed matches and excess ones show up.
// Length and surroundings decide: 16 digits become [NIK] and 15 become [NPWP], but 17 digits stay,
// and so do 16 digits directly after letters, as in "id3174012345678901". Phone numbers also have
// a minimum length, so "08123" and "+1234567" are left alone.
TEST(MaskPii, MasksPersonalDataAndLeavesOtherNumbers) {
    struct Case { const char* in; const char* want; };
    const Case cases[] = {
        {"mail john.doe+tag@example.co.id now", "mail [EMAIL] now"},
        {"<a_b@sub.example.com>, c@d.org.", "<[EMAIL]>, [EMAIL]."},
        {"not an address: a@b, @x.com, user@host", "not an address: a@b, @x.com, user@host"},
        {"call +62 812-3456-7890 or 081234567890", "call [PHONE] or [PHONE]"},
        {"wa 6281234567890.", "wa [PHONE]."},
        {"groups 0812 3456 7890 12345", "groups [PHONE] 12345"},
        {"too long 08123456789012345678 and +1234567", "too long 08123456789012345678 and +1234567"},
        {"intl +1 415 555 2671 ok", "intl [PHONE] ok"},
        {"nik 3174012345678901 and 3174 0123 4567 8901 and 3174-0123-4567-8901",
         "nik [NIK] and [NIK] and [NIK]"},
        {"npwp 09.254.294.3-407.000 / 092542943407000", "npwp [NPWP] / [NPWP]"},
        {"plain 12345 and 2025-07-23T00:29:05+00:00 and +00:00", "plain 12345 and 2025-07-23T00:29:05+00:00 and +00:00"},
        {"ids: 550e8400-e29b-41d4-a716-446655440000 order 08123", "ids: 550e8400-e29b-41d4-a716-446655440000 order 08123"},
        {"17 digits 12345678901234567 stay, id3174012345678901 stays",
         "17 digits 12345678901234567 stay, id3174012345678901 stays"},
        {"0812345678901abc", "0812345678901abc"},
        {"", ""},
        {"ünïcode joe@example.com", "ünïcode [EMAIL]"},
        // The top-level letters may start a longer label, as the pattern allows.
        {"a@b.com2 x@y.co-uk z@w.c0m.net q@r.1ab", "[EMAIL]2 [EMAIL]-uk [EMAIL] q@r.1ab"},
        {"m@h.example.de5.x9", "[EMAIL]5.x9"},
        // The digits after a decimal point are a number's fraction, never an identity, tax
        // or phone number, so a JSON record stays JSON.
        {R"({"time": 0.1234567890123456, "t2": 12.345678901234567})",
         R"({"time": 0.1234567890123456, "t2": 12.345678901234567})"},
        {"latency 3.123456789012345 s, -0.0812345678901", "latency 3.123456789012345 s, -0.0812345678901"},
        {"1.3174 0123 4567 8901", "1.3174 0123 4567 8901"},
        // A full stop after a word is not a decimal point.
        {"nik.3174012345678901 end. 092542943407000", "nik.[NIK] end. [NPWP]"},
    };
    for (const auto& c : cases) {
        // The trace prints the input with a failure, which is the only way to tell which row
        // broke.
        SCOPED_TRACE(c.in);
        EXPECT_EQ(mask_pii(c.in), c.want);
    }
}

namespace {

// The anonymous namespace keeps this helper private to its source file, so another test file in
// the same program can define one with the same name.
std::string unique_name(std::string_view base) {
    static int n = 0;
    return std::string(base) + std::to_string(++n);
}

}  // namespace

TEST(PiiFilter, MasksBeforeAnyFormatterAndInstallsOncePerName) {
    const std::string name = unique_name("pii");
    lg::Logger& l = lg::get_logger(name);
    l.set_propagate(false);
    std::ostringstream out;
    // The handler writes into the stream it was given, so the test can read the finished lines
    // back from out.
    auto h = std::make_shared<lg::StreamHandler>(out);
    std::vector<std::string> seen_by_formatter;
    // Notes the message as it stands when formatting starts, then formats as usual. It writes
    // through a pointer because format is const and the list belongs to the test.
    struct Spy : lg::Formatter {
        std::vector<std::string>* seen;
        explicit Spy(std::vector<std::string>* s) : seen(s) {}
        std::string format(lg::LogRecord& r) const override {
            seen->push_back(r.msg);
            return Formatter::format(r);
        }
    };
    h->set_formatter(std::make_shared<Spy>(&seen_by_formatter));
    l.add_handler(h);

    // Logged before the filter exists, so this address appears in the clear and proves that the
    // later masking comes from the filter and not from the handler.
    l.warning("before a@b.com");
    init_regex_pii_logging_handler(name, true);
    // A second install for the same name must add nothing, so that several parts of a program may
    // each ask for masking.
    init_regex_pii_logging_handler(name, true);
    EXPECT_EQ(lg::hierarchy_filters(l).size(), 1u) << "idempotent per name";
    l.warning("after a@b.com 081234567890");
    EXPECT_EQ(out.str(), "before a@b.com\nafter [EMAIL] [PHONE]\n");
    ASSERT_EQ(seen_by_formatter.size(), 2u);
    // Checking the output alone would not show when the masking happened. This shows that the
    // formatter was already given masked text.
    EXPECT_EQ(seen_by_formatter[1], "after [EMAIL] [PHONE]");
}

TEST(PiiFilter, MasksExtrasExceptionsAndChildRecords) {
    const std::string name = unique_name("pii_all");
    lg::Logger& parent = lg::get_logger(name);
    parent.set_propagate(false);
    parent.set_level(lg::DEBUG);
    std::ostringstream out;
    auto h = std::make_shared<lg::StreamHandler>(out);
    // The format names two extra fields, so the records logged below supply both user and contact.
    h->set_formatter(std::make_shared<lg::Formatter>("%(message)s|%(user)s|%(contact)s"));
    parent.add_handler(h);
    init_regex_pii_logging_handler(name, true);

    // An extra field, nested texts inside a mapping, and a record of a child logger.
    lg::Logger& child = lg::get_logger(name + ".child.grandchild");
    lg::LogOptions o;
    // One field is plain text and the other hides a phone number in an array inside an object. The
    // numbers 7 and 3 must come out unchanged.
    o.extra = {{"user", "ann@example.com"},
               {"contact", boost::json::object{{"phones", boost::json::array{"+62 812-3456-7890", 7}}, {"n", 3}}}};
    // The ValueError carries a RuntimeError as its cause. Both messages hold personal data, so
    // masking has to follow the chain and not stop at the outer exception.
    o.exception = std::make_exception_ptr(velk::ValueError(
        "bad address bob@example.org", std::make_exception_ptr(velk::RuntimeError("call 081234567890"))));
    // Logged two levels below the logger with the filter, which has the only handler used here.
    // The record is masked on its way up.
    child.log(lg::ERROR, "from child a@b.com", std::move(o));
    const std::string text = out.str();
    EXPECT_EQ(text,
              "from child [EMAIL]|[EMAIL]|{'phones': ['[PHONE]', 7], 'n': 3}\n"
              "RuntimeError: call [PHONE]\n\n"
              "The above exception was the direct cause of the following exception:\n\n"
              "ValueError: bad address [EMAIL]\n");
    // Repeats the check without depending on layout: none of the clear texts may be left anywhere,
    // including part of the dashed phone number.
    for (auto clear : {"a@b.com", "ann@example.com", "bob@example.org", "081234567890", "812-3456"})
        EXPECT_EQ(text.find(clear), std::string::npos) << clear;

    // Nothing to mask: the record's exception stays the very same object.
    std::exception_ptr seen;
    // Being attached to the handler, this filter runs after the logger's hierarchy filter, so it
    // sees the exception pointer as masking left it.
    auto spy = lg::make_filter([&](lg::LogRecord& r) {
        seen = r.exc_info;
        return true;
    });
    h->add_filter(spy);
    auto plain = std::make_exception_ptr(velk::KeyError("'missing'"));
    lg::LogOptions p;
    p.exception = plain;
    p.extra = {{"user", "u"}, {"contact", 1}};
    parent.log(lg::ERROR, "plain", std::move(p));
    // Pointer equality is the point here: an exception with nothing to mask must not be replaced
    // by a copy, or code that inspects the original object would lose it.
    EXPECT_EQ(seen, plain);
}

TEST(PiiFilter, DisabledInstallsNothingAndRootByEmptyName) {
    const std::string name = unique_name("pii_off");
    // A disabled call leaves no trace, so a later enabled call for the same name still installs
    // the filter.
    init_regex_pii_logging_handler(name, false);
    EXPECT_TRUE(lg::hierarchy_filters(lg::get_logger(name)).empty());
    init_regex_pii_logging_handler(name, true);
    EXPECT_EQ(lg::hierarchy_filters(lg::get_logger(name)).size(), 1u);

    // Another test may already have put a filter on the root, so the count is compared with its
    // starting value: 0 must become 1, while 1 or more must stay as it was.
    const auto before = lg::hierarchy_filters(lg::get_logger()).size();
    // No name, an empty name and "root" all mean the root logger, so together these three calls
    // may add one filter at most.
    init_regex_pii_logging_handler(std::nullopt, true);
    init_regex_pii_logging_handler(std::string(), true);
    init_regex_pii_logging_handler(std::string("root"), true);
    EXPECT_EQ(lg::hierarchy_filters(lg::get_logger()).size(), before == 0 ? 1u : before);
}

// The accepted names cover upper case, camel case, and words joined by underscore, dash or dot. A
// secret word counts as a whole word, not as a run of letters.
TEST(SecretKeys, NamesThatHoldSecrets) {
    for (const char* k : {"key", "KEY", "auth", "token", "api_key", "apiKey", "x-api-key", "access_token",
                          "refresh-token", "client_secret", "password", "db.password", "Authorization",
                          "cookie", "Set-Cookie", "secret_key", "private_key", "aws_secret_access_key", "passwd",
                          "passwords", "api_keys", "credential", "credentials", "refresh_token", "auth_key",
                          "oauth_passphrase", "access_tokens",
                          // Keys longer than any buffer are still read to their end.
                          "a_very_long_prefix_naming_the_service_and_its_region_and_its_purpose_password",
                          "x-service-with-a-long-name-for-its-integration-endpoint-and-tenant-api-key"}) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(is_secret_key(k));
    }
    // Near misses: "monkey_business" and "author" merely contain secret words as letters, and
    // counters such as "input_tokens" stay readable although "access_tokens" is a secret. Empty
    // names and names of underscores alone are not secret either.
    for (const char* k : {"input_tokens", "total_tokens", "max_tokens", "keyword", "monkey_business", "author",
                          "authority", "dedup_key_count", "message", "error", "token_count", "name", "", "__",
                          "completion_tokens", "keys_seen", "primary", "credentialing_status",
                          "a_very_long_prefix_naming_the_service_and_its_region_and_its_purpose_username"}) {
        SCOPED_TRACE(k);
        EXPECT_FALSE(is_secret_key(k));
    }
}

// The key decides, not the value: the number 5 under "password" becomes the string "***", and the
// whole object under "auth" is replaced. A null stays null, and the bare array element "token" is
// a value, so it is kept.
TEST(SecretKeys, MasksValuesAtAnyDepth) {
    boost::json::value v = boost::json::parse(R"({
        "api_key": "sk-123", "user": "ann", "input_tokens": 12,
        "headers": {"Authorization": "Bearer abc", "accept": "json"},
        "list": [{"password": 5}, {"token": null}, "token"],
        "auth": {"scheme": "basic"}
    })");
    EXPECT_TRUE(mask_secret_values(v));
    EXPECT_EQ(boost::json::serialize(v),
              R"({"api_key":"***","user":"ann","input_tokens":12,"headers":{"Authorization":"***","accept":"json"},)"
              R"("list":[{"password":"***"},{"token":null},"token"],"auth":"***"})");
    // The return value tells whether anything changed. A value already reading "***" is not
    // counted as a change.
    EXPECT_FALSE(mask_secret_values(v)) << "masking twice changes nothing";
}

TEST(SecretKeys, LoggableTextMasksACopy) {
    boost::json::value v = boost::json::parse(R"({"tool_configs": {"t": {"api_key": "sk-1", "n": 2}}, "password": null})");
    // Kept to prove that the caller's value is untouched, since the same configuration may still
    // be needed with its real secrets after logging.
    const auto before = v;
    EXPECT_EQ(qira_core::logger::loggable_text(v), "{'tool_configs': {'t': {'api_key': '***', 'n': 2}}, 'password': None}");
    EXPECT_EQ(v, before);
    // Text at the top level comes out without quotes, whereas strings inside an object or array
    // are quoted.
    EXPECT_EQ(qira_core::logger::loggable_text(boost::json::value("text")), "text");
    EXPECT_EQ(qira_core::logger::loggable_text(boost::json::parse(R"([{"token": "x"}])")), "[{'token': '***'}]");
}
