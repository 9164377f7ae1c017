#include "qira_core/logger/regex_pii_logger_handler.hpp"
#include "qira_core/logger/secret_masking.hpp"

#include "logging/logging.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <sstream>

namespace lg = velk::logging;
using qira_core::logger::init_regex_pii_logging_handler;
using qira_core::logger::is_secret_key;
using qira_core::logger::mask_pii;
using qira_core::logger::mask_secret_values;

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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(mask_pii(c.in), c.want);
    }
}

namespace {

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
    auto h = std::make_shared<lg::StreamHandler>(out);
    std::vector<std::string> seen_by_formatter;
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

    l.warning("before a@b.com");
    init_regex_pii_logging_handler(name, true);
    init_regex_pii_logging_handler(name, true);
    EXPECT_EQ(l.filters().size(), 1u) << "idempotent per name";
    l.warning("after a@b.com 081234567890");
    EXPECT_EQ(out.str(), "before a@b.com\nafter [EMAIL] [PHONE]\n");
    ASSERT_EQ(seen_by_formatter.size(), 2u);
    EXPECT_EQ(seen_by_formatter[1], "after [EMAIL] [PHONE]");
}

TEST(PiiFilter, DisabledInstallsNothingAndRootByEmptyName) {
    const std::string name = unique_name("pii_off");
    init_regex_pii_logging_handler(name, false);
    EXPECT_TRUE(lg::get_logger(name).filters().empty());
    init_regex_pii_logging_handler(name, true);
    EXPECT_EQ(lg::get_logger(name).filters().size(), 1u);

    const auto before = lg::get_logger().filters().size();
    init_regex_pii_logging_handler(std::nullopt, true);
    init_regex_pii_logging_handler(std::string(), true);
    init_regex_pii_logging_handler(std::string("root"), true);
    EXPECT_EQ(lg::get_logger().filters().size(), before == 0 ? 1u : before);
}

TEST(SecretKeys, NamesThatHoldSecrets) {
    for (const char* k : {"key", "KEY", "auth", "token", "api_key", "apiKey", "x-api-key", "access_token",
                          "refresh-token", "client_secret", "password", "db.password", "Authorization",
                          "cookie", "Set-Cookie", "secret_key", "private_key", "aws_secret_access_key", "passwd"}) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(is_secret_key(k));
    }
    for (const char* k : {"input_tokens", "total_tokens", "max_tokens", "keyword", "monkey_business", "author",
                          "authority", "dedup_key_count", "message", "error", "token_count", "name", ""}) {
        SCOPED_TRACE(k);
        EXPECT_FALSE(is_secret_key(k));
    }
}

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
    EXPECT_FALSE(mask_secret_values(v)) << "masking twice changes nothing";
}
