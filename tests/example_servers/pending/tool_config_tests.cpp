// Runs the tool configuration server as a separate process and checks which tenant and key its
// currency tool ends up using. A request may carry tool_configs metadata, and the tool's answer is
// read back from the streamed artifact text. The first test sets request values against the
// server's defaults, the second replaces the default key through the environment. Both stop the
// server before reading its log, because stop also waits for the last lines to arrive.
TEST_F(MultiAgentServers, ToolConfigurationServerAppliesRequestMetadataOverItsDefaults) {
    auto config = [](const char* tenant, const char* key) {
        return json::object{
            {"tool_configs", json::object{{"currency_exchange", json::object{{"tenant_id", tenant}, {"auth_key", key}}}}}};
    };
    struct Case {
        const char* name;
        std::optional<json::object> metadata;
        const char* tool_result;
    };
    // The amount shows which tenant applied: 100 USD gives 85.00 at a rate of 0.85 for
    // premium_corp, but 150.00 at 1.50 for standard_business.
    const Case cases[] = {
        {"server default", std::nullopt, "💱 100 USD = 85.00 EUR (tenant: premium_corp)"},
        {"request tenant", config("standard_business", "lanterns_tag_917"),
         "💱 100 USD = 150.00 EUR (tenant: standard_business)"},
        {"wrong key", config("standard_business", "not-the-key"), "❌ Invalid tenant: standard_business"},
        {"unknown tenant", config("nobody_inc", "orchard_tag_804"), "❌ Invalid tenant: nobody_inc"},
    };
    ServerProcess server(HELLO_WORLD_A2A_WITH_METADATA_LANGCHAIN_SERVER_LM_INVOKER, model.env());
    ASSERT_TRUE(server.wait_ready()) << server.log_text();
    auto card = served_card(server.url);
    EXPECT_EQ(card.at("name"), "Weather Agent LangChain");
    EXPECT_EQ(skill_ids(card), std::vector<std::string>{"currency_exchange"});
    // One process answers the cases in turn, so the wrong key must be refused even after the same
    // tenant was accepted with the right one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto events = stream_events(server.url, "Convert 100 USD to EUR", c.metadata);
        // A refused tenant is an ordinary tool result, so the task still completes and only the
        // text tells the cases apart.
        ASSERT_EQ(states(events).back(), "completed");
        EXPECT_EQ(artifact_text(events), std::string("Conversion: ") + c.tool_result);
    }
    EXPECT_EQ(server.stop(), 0);
    // No key reaches a log line in the clear.
    const std::string log = server.log_text();
    for (const char* secret : {"orchard_tag_804", "lanterns_tag_917", "not-the-key"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
}

TEST_F(MultiAgentServers, ToolConfigurationTenantKeyIsASetting) {
    auto env = model.env();
    // load_dotenv keeps variables that are already set, so a .env file cannot replace this value.
    env["CURRENCY_TENANT_KEY_PREMIUM_CORP"] = "moved_to_settings_1";
    ServerProcess server(HELLO_WORLD_A2A_WITH_METADATA_LANGCHAIN_SERVER_LM_INVOKER, env);
    ASSERT_TRUE(server.wait_ready()) << server.log_text();
    // The server's default configuration carries the key of the setting...
    auto events = stream_events(server.url, "Convert 100 USD to EUR");
    EXPECT_EQ(artifact_text(events), "Conversion: 💱 100 USD = 85.00 EUR (tenant: premium_corp)");
    // ...and the demo key no longer opens the tenant.
    auto demo = stream_events(server.url, "Convert 100 USD to EUR",
                              json::object{{"tool_configs", json::object{{"currency_exchange",
                                                                          json::object{{"tenant_id", "premium_corp"},
                                                                                       {"auth_key", "orchard_tag_804"}}}}}});
    EXPECT_EQ(artifact_text(demo), "Conversion: ❌ Invalid tenant: premium_corp");
    EXPECT_EQ(server.stop(), 0);
    EXPECT_EQ(server.log_text().find("moved_to_settings_1"), std::string::npos);
}
