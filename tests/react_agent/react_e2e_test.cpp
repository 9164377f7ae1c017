// The ReAct agent end to end: a real OpenAI invoker on the scripted model server, served with
// to_a2a and called by our connector and by the official JavaScript SDK client; composed with
// a sub-agent and with an MCP server over stdio; and the bad input a served agent must
// survive; the example image and table tools, whose older result form carries a PNG and a
// CSV file, reaching both clients.

#include "react_support.hpp"

#include "a2a_e2e/a2a_e2e.hpp"

#include "velk_agents/utils/a2a_connector.hpp"
#include "velk_agents/utils/artifact_helpers.hpp"

#include "tools/image_artifact_tool.hpp"
#include "tools/table_generator_tool.hpp"

#include <http/client.hpp>
#include <logging/logging.hpp>
#include <velk/encoding.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <mutex>

#include <gtest/gtest.h>

namespace {

using namespace react_test;
using namespace a2a_e2e;
namespace asio = boost::asio;
using velk_agents::agent::AgentInterface;
using velk_agents::utils::A2AClientChunk;
using velk_agents::utils::A2AConnector;

// A web search that opts into references: each output gives two chunks.
class SearchTool : public chat::BaseTool {
public:
    // Declares one argument, query, which _arun reads with at() and therefore needs to be there.
    // The output history is switched on together with the reference overrides below.
    SearchTool() : BaseTool("search_web", "Searches the web.") {
        args_schema = std::make_shared<chat::Schema>("SearchInput", "",
                                                     std::vector<chat::FieldSpec>{chat::FieldSpec{.name = "query"}});
        save_output_history = true;
    }
    std::string class_name() const override { return "SearchTool"; }
    bool has_format_agent_reference() const noexcept override { return true; }
    // Ignores the output and gives the same two chunks each time, so a test can expect exactly two
    // references after one search, whatever the query was.
    json::value _format_agent_reference(const chat::ToolOutput&) override {
        return json::array{json::object{{"id", "r1"},
                                        {"content", "A2A spec page"},
                                        {"metadata", json::object{{"url", "https://a2a.example/spec"}}},
                                        {"score", nullptr}},
                           json::object{{"id", "r2"},
                                        {"content", "A2A blog"},
                                        {"metadata", json::object{{"url", "https://a2a.example/blog"}}},
                                        {"score", nullptr}}};
    }
    // The arguments are taken by value, so the coroutine owns them however late it runs. The text
    // is what the model reads; the references travel separately.
    asio::awaitable<chat::ToolOutput> _arun(json::value input, std::shared_ptr<chat::AsyncCallbackManagerForToolRun>,
                                            chat::RunnableConfig) override {
        co_return chat::ToolOutput{"Found 2 pages about " + std::string(input.at("query").as_string())};
    }
};

chat::ToolPtr report_tool() {
    return tool("make_report", {chat::FieldSpec{.name = "topic"}},
                [](const json::object& a, const chat::RunnableConfig&) -> chat::ToolOutput {
                    return velk_agents::utils::create_artifact_command(
                        "Report on " + std::string(a.at("topic").as_string()) + " ready.",
                        std::string("# A2A report\nAgents talk over JSON-RPC."), "report.md",
                        velk_agents::utils::ArtifactCommandOptions{.artifact_description = "The report"});
                });
}

// The prefix shows that the tool really ran: the text "x" comes back as "echo:x", which could not
// be the argument merely passed along.
chat::ToolPtr echo_tool() {
    return tool("echo", {chat::FieldSpec{.name = "text"}},
                [](const json::object& a, const chat::RunnableConfig&) -> chat::ToolOutput {
                    return "echo:" + std::string(a.at("text").as_string());
                });
}

// Options for the invoker path: the model is a name with the provider in front, and the base URL
// points at the scripted server.
LangGraphReactAgent::Options on_model(const Models& models, const std::string& model) {
    LangGraphReactAgent::Options o;
    o.model = "openai/" + model;
    // Retries are off because the scripted turns are consumed in order: a retry after a scripted
    // error would take the turn meant for the next request. The key is a recognisable text that
    // the bad-input test later searches for in what the caller receives.
    o.config = json::value(json::object{{"base_url", models.base_url()},
                                        {"lm_api_key", "sk-react-test"},
                                        {"lm_retry_config", json::object{{"max_retries", 0}}}});
    return o;
}

/// The texts of the tool messages the model received in request `n`.
std::vector<std::string> tool_texts(const Models& models, std::size_t n) {
    // Requests count from 0 over all models of the server, in order of arrival. If request n was
    // not made the result is empty, so the caller's size check fails instead of an index going out
    // of range.
    std::vector<std::string> out;
    auto reqs = models.requests();
    if (reqs.size() <= n) return out;
    for (const auto& m : reqs[n].body.at("messages").as_array())
        if (m.at("role") == "tool") out.emplace_back(m.at("content").as_string());
    return out;
}

// Turn one asks for both tools in a single message, turn two streams its answer in two chunks that
// join to "The report is attached.". "loop" starts the turns over when they are used up.
constexpr const char* kTwoToolsScript = R"({"models": {"gpt-react": {"loop": true, "turns": [
  {"tool_calls": [{"id": "call_r", "name": "make_report", "args": {"topic": "A2A"}},
                  {"id": "call_s", "name": "search_web", "args": {"query": "A2A"}}],
   "usage": {"input_tokens": 30, "output_tokens": 10}},
  {"chunks": ["The report ", "is attached."], "usage": {"input_tokens": 50, "output_tokens": 6}}
]}}})";

// Shared by the two client tests, so both see the same agent and script and differ only in who
// calls it.
std::shared_ptr<LangGraphReactAgent> two_tool_agent(const Models& models) {
    auto o = on_model(models, "gpt-react");
    o.tools = std::vector<chat::ToolPtr>{report_tool(), std::make_shared<SearchTool>()};
    return LangGraphReactAgent::make("react_agent", "Write reports.", std::move(o));
}

TEST(ReactEndToEnd, TwoToolsOverOurConnector) {
    // Declared before the server, and therefore destroyed after it, so the model endpoint is there
    // for as long as the agent is served.
    Models models(kTwoToolsScript);
    Served s(two_tool_agent(models));
    auto chunks = stream_all(s.card(), "Write a report on A2A");
    // Asserted because back() on an empty vector is undefined.
    ASSERT_FALSE(chunks.empty());
    const auto& last = chunks.back();
    EXPECT_EQ(last.task_state, "completed") << dump(last);
    EXPECT_EQ(last.content, "The report is attached.");
    EXPECT_TRUE(has_artifact(chunks, "report.md"));
    // Tool activity reached the caller as working-state chunks.
    bool saw_tools = false;
    // Both conditions must hold for the same chunk: the tool's name has to arrive while the task
    // is still working, not in the closing answer.
    for (const auto& c : chunks)
        saw_tools = saw_tools || (c.task_state == "working" && c.content && c.content->find("make_report") != std::string::npos);
    EXPECT_TRUE(saw_tools);
    ASSERT_TRUE(last.metadata);
    const auto* refs = last.metadata->if_contains("references");
    // Guards the two reads below: if_contains gives null for a missing key, and as_array throws
    // for a value that is no array.
    ASSERT_TRUE(refs && refs->is_array()) << json::serialize(*last.metadata);
    ASSERT_EQ(refs->as_array().size(), 2u);
    EXPECT_EQ(refs->as_array()[0].at("content"), "A2A spec page");

    // The model saw the instruction first and both tool results, in call order.
    auto reqs = models.requests();
    // Two model calls for the whole task: both tools are answered within one step, so the second
    // request already carries both results.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].body.at("messages").as_array().front().at("content"), "Write reports.");
    // The order is that of the calls in the model's message, report first and then search.
    EXPECT_EQ(tool_texts(models, 1), (std::vector<std::string>{"Report on A2A ready.", "Found 2 pages about A2A"}));
}

TEST(ReactEndToEnd, TwoToolsOverTheJsSdkClient) {
    Models models(kTwoToolsScript);
    Served s(two_tool_agent(models));
    auto v = run_js_client(s.server->base_url(), "Write a report on A2A");
    ASSERT_TRUE(v.is_object()) << v;
    // The client script reports a failure in an "error" field. Checking it first shows that text
    // instead of a missing key further down.
    ASSERT_FALSE(v.as_object().contains("error")) << v;
    EXPECT_EQ(v.at("card"), "react_agent");
    const auto& states = v.at("states").as_array();
    ASSERT_FALSE(states.empty());
    // The last state seen in the stream and the state of the final task are checked separately,
    // since a client may use either.
    EXPECT_EQ(states.back(), "completed");
    EXPECT_EQ(v.at("final").at("state"), "completed");
    // Two independent flags, because the report file and the answer text arrive as separate
    // artifacts and their order does not matter.
    bool report = false, answer = false;
    for (const auto& a : v.at("artifacts").as_array()) {
        report = report || a.at("name") == "report.md";
        answer = answer || a.at("text") == "The report is attached.";
    }
    EXPECT_TRUE(report) << v;
    EXPECT_TRUE(answer) << v;
}

// The example image tool answers in the older {"result", "artifacts"} form; its PNG must
// reach both clients as a file part with its name, MIME type and bytes.
constexpr const char* kImageScript = R"({"models": {"gpt-image": {"loop": true, "turns": [
  {"tool_calls": [{"id": "call_t", "name": "table_generator", "args": {"rows": 2, "columns": ["City"], "table_name": "cities"}},
                  {"id": "call_i", "name": "image_generator",
                   "args": {"width": 120, "height": 100, "color": "red", "text": "Hi", "image_name": "logo"}}]},
  {"text": "Here is your image."}
]}}})";

// On the invoker path (a model name) or on the chat layer's OpenAI model.
std::shared_ptr<LangGraphReactAgent> image_agent(const Models& models, bool chat_model) {
    // Starts from the invoker options and, for the other path, replaces only the model. Tools and
    // script stay the same, so a difference between the two passes points at the model path.
    auto o = on_model(models, "gpt-image");
    if (chat_model)
        o.model = velk_agents::agent::ChatModelPtr(std::make_shared<chat::ChatOpenAI>(
            chat::ChatOpenAIOptions{.model = "gpt-image", .api_key = "sk-test", .base_url = models.base_url()}));
    o.tools = std::vector<chat::ToolPtr>{std::make_shared<velk_agents::examples::tools::table_generator_tool::TableGeneratorTool>(),
                                         std::make_shared<velk_agents::examples::tools::image_artifact_tool::ImageArtifactTool>()};
    return LangGraphReactAgent::make("image_agent", "Draw images.", std::move(o));
}

// False when the text is not valid base64, otherwise true if the bytes begin with the eight-byte
// PNG signature. rfind with position 0 can match only at the start, which makes it a prefix test.
// The signature has no zero byte, so the string literal is compared in full.
bool is_png(const std::string& b64) {
    auto bytes = velk::base64_decode(b64);
    return bytes && bytes->rfind("\x89PNG\r\n\x1a\n", 0) == 0;
}

TEST(ReactEndToEnd, ImageFromAnOlderResultToolReachesOurConnector) {
    // Runs the whole exchange once for each model path. Models and server are made anew in each
    // pass, so request 1 is the second model call of that pass.
    for (bool chat_model : {false, true}) {
        SCOPED_TRACE(chat_model ? "chat model" : "invoker");
        Models models(kImageScript);
        Served s(image_agent(models, chat_model));
        auto chunks = stream_all(s.card(), "Draw a red logo");
        ASSERT_FALSE(chunks.empty());
        EXPECT_EQ(chunks.back().task_state, "completed") << dump(chunks.back());
        EXPECT_EQ(chunks.back().content, "Here is your image.");
        // A copy of the artifact, taken from whichever chunk carries it. Artifacts can come with
        // any chunk of the stream, so all of them are searched, not just the last.
        std::optional<velk_agents::utils::ArtifactInfo> image;
        for (const auto& c : chunks)
            if (c.artifacts)
                for (const auto& a : *c.artifacts)
                    if (a.name == "logo.png") image = a;
        ASSERT_TRUE(image) << dump(chunks.back());
        EXPECT_EQ(image->content_type, "file");
        EXPECT_EQ(image->mime_type, "image/png");
        EXPECT_EQ(image->file_name, "logo.png");
        // The flag and the data are both needed before the pointer-like access on the next line.
        ASSERT_TRUE(image->has_file_data && image->file_data);
        EXPECT_TRUE(is_png(*image->file_data));
        // The table tool ran in the same step, so its file must arrive beside the image and not be
        // replaced by it.
        EXPECT_TRUE(has_artifact(chunks, "cities.csv"));
        // The model read the tools' texts, not the payloads.
        auto texts = tool_texts(models, 1);
        // One text for each of the two calls, in call order: the table's is first and the image's
        // second, with the size and text taken from the scripted arguments.
        ASSERT_EQ(texts.size(), 2u);
        EXPECT_EQ(texts[1], "I have generated a 120x100 red image with the text 'Hi'.");
    }
}

TEST(ReactEndToEnd, ImageFromAnOlderResultToolReachesTheJsSdkClient) {
    for (bool chat_model : {false, true}) {
        SCOPED_TRACE(chat_model ? "chat model" : "invoker");
        Models models(kImageScript);
        Served s(image_agent(models, chat_model));
        auto v = run_js_client(s.base_url(), "Draw a red logo");
        ASSERT_TRUE(v.is_object()) << v;
        ASSERT_FALSE(v.as_object().contains("error")) << v;
        EXPECT_EQ(v.at("final").at("state"), "completed") << v;
        // Points into v, which lives to the end of the pass. Null means that no artifact of that
        // name with at least one file was found.
        const json::value* file = nullptr;
        for (const auto& a : v.at("artifacts").as_array())
            if (a.at("name") == "logo.png" && !a.at("files").as_array().empty()) file = &a.at("files").as_array()[0];
        ASSERT_TRUE(file) << v;
        EXPECT_EQ(file->at("name"), "logo.png");
        EXPECT_EQ(file->at("mimeType"), "image/png");
        // Checked before as_string(), which throws for another type; it also makes sure the file
        // came inline as bytes and not as a link.
        ASSERT_TRUE(file->at("bytes").is_string()) << *file;
        EXPECT_TRUE(is_png(std::string(file->at("bytes").as_string())));
        // Looks for the table as well, since both files come from the same step and either could
        // be lost on the way to this client.
        bool table = false;
        for (const auto& a : v.at("artifacts").as_array()) table = table || a.at("name") == "cities.csv";
        EXPECT_TRUE(table) << v;
    }
}

// Every log line of the process while it lives, with the text of the exception it carries.
class AllLogs {
public:
    // Attaches the sink to the root logger and lowers the level to DEBUG so that detailed lines
    // are caught too. The old level must be read before it is changed, because the destructor puts
    // it back.
    AllLogs() : sink_(std::make_shared<Sink>()) {
        root_.add_handler(sink_);
        previous_ = root_.level();
        root_.set_level(velk::logging::DEBUG);
    }
    // The logger outlives this object, so handler and level are undone here; otherwise later tests
    // would go on writing to the sink at DEBUG level.
    ~AllLogs() {
        root_.remove_handler(sink_);
        root_.set_level(previous_);
    }
    // Returns a copy made under the sink's lock, because other threads may be logging while the
    // test reads.
    std::string text() const {
        std::lock_guard l(sink_->lock);
        return sink_->text;
    }

private:
    // Appends the message and, if the record carries an exception, that exception's text on its
    // own line. A key that appears only in the exception would be missed without the second part.
    struct Sink : velk::logging::Handler {
        void emit(velk::logging::LogRecord& r) override {
            std::lock_guard l(lock);
            text += r.msg + "\n";
            if (r.exc_info) text += velk::error_text(r.exc_info) + "\n";
        }
        mutable std::mutex lock;
        std::string text;
    };
    // get_logger() without a name is the root logger. It is initialised before the constructor
    // body, which already uses it.
    velk::logging::Logger& root_ = velk::logging::get_logger();
    std::shared_ptr<Sink> sink_;
    int previous_ = 0;
};

// A provider that refuses the key of a chat model (the road of the LangChain and LangGraph
// example servers) and echoes it in its error: the failed task's status, the task as
// tasks/get answers it and the log carry the key masked.
TEST(ReactEndToEnd, AProviderThatEchoesTheKeyLeaksItNowhere) {
    // 8 + 200 + 4 = 212 characters. The long run of equal letters makes a key that is cut or
    // wrapped somewhere still easy to find in pieces.
    const std::string key = "sk-proj-" + std::string(200, 'K') + "-end";
    // The "*" entry answers for whatever model name is asked, and the server puts the key it
    // received in place of {api_key}. That makes the error text a real carrier of the key.
    Models models(R"({"models": {"*": {"loop": true, "turns": [
        {"status": 401, "error": "Incorrect API key provided: {api_key}. You can find your API key at the dashboard."}]}}})");
    auto o = on_model(models, "gpt-leak");
    // Replaces the invoker set up by on_model with the chat model, which carries the long key.
    o.model = velk_agents::agent::ChatModelPtr(
        std::make_shared<chat::ChatOpenAI>(chat::ChatOpenAIOptions{.model = "gpt-leak", .api_key = key, .base_url = models.base_url()}));
    // Made before the agent and the server, so lines logged while they are built and started are
    // captured as well.
    AllLogs logs;
    Served s(LangGraphReactAgent::make("leaky_agent", "Answer.", std::move(o)));
    auto chunks = stream_all(s.card(), "hello");
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks.back().task_state, "failed") << dump(chunks.back());
    // Without a request the provider would have echoed nothing, and the search for the key would
    // pass without proving anything.
    ASSERT_FALSE(models.requests().empty());
    EXPECT_EQ(models.requests()[0].api_key, key);  // the provider really got, and echoed, the key

    // Collects every place where the key could surface: the streamed chunks first, then the stored
    // task and the log. They are searched together at the end.
    std::string seen;
    for (const auto& c : chunks) seen += dump(c) + "\n";
    // The task id is optional on two levels, so both are tested before the double dereference. A
    // missing id becomes an empty text and stops the test at the next line.
    std::string task_id = chunks.back().task_id && *chunks.back().task_id ? **chunks.back().task_id : "";
    ASSERT_FALSE(task_id.empty());
    // Asks for the task a second time over plain JSON-RPC. What the server stored may differ from
    // what it streamed, so the stream being masked does not settle it.
    json::object get{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tasks/get"}, {"params", json::object{{"id", task_id}}}};
    velk::http::Request req;
    req.method = "POST";
    req.url = s.base_url() + "/";
    req.set_json(get);
    // Uses a copy of the request inside the coroutine, so that copy can be moved into fetch while
    // req stays unchanged.
    auto stored = velk::run_sync([&]() -> asio::awaitable<velk::http::Response> {
        velk::http::Request r = req;
        co_return co_await velk::http::fetch(std::move(r));
    });
    EXPECT_NE(stored.body.find("\"failed\""), std::string::npos) << stored.body;
    // The provider's message must still be there. If the whole error were swallowed, the key would
    // be absent too, and the test would say nothing about masking.
    EXPECT_NE(stored.body.find("Incorrect API key provided"), std::string::npos) << stored.body;
    seen += stored.body + "\n" + logs.text();
    EXPECT_NE(logs.text().find("Incorrect API key provided"), std::string::npos);
    // Slides a window of 12 characters over the key, from position 0 to 212 - 12 = 200, and looks
    // for each piece in the collected text. A mask that leaves a few characters visible passes; 12
    // in a row from anywhere in the key fail. The failure text is cut to 3000 characters because
    // the log can be long.
    for (std::size_t at = 0; at + 12 <= key.size(); ++at)
        ASSERT_EQ(seen.find(key.substr(at, 12)), std::string::npos) << "key piece at " << at << " in:\n" << seen.substr(0, 3000);
}

TEST(ReactEndToEnd, BadInputNeverStopsTheServer) {
    // Requests are answered one after another, so the turns are consumed in order.
    Models models(R"({"models": {"gpt-bad": [
      {"tool_calls": [{"id": "c1", "name": "explode", "args": {}},
                      {"id": "c2", "name": "no_such_tool", "args": {}},
                      {"id": "c3", "name": "make_report", "args": {"extra": "secret-value"}}]},
      {"text": "Recovered."},
      {"tool_calls": [{"id": "c4", "name": "echo", "args": {"text": "x"}}]},
      {"status": 500, "error": "upstream exploded"},
      {"text": "Back again."}
    ]}})");
    // The thrown text comes back in the error that the model reads, which lets the check below tie
    // the two together.
    auto explode = tool("explode", {}, [](const json::object&, const chat::RunnableConfig&) -> chat::ToolOutput {
        throw velk::RuntimeError("kaboom");
    });
    auto o = on_model(models, "gpt-bad");
    // The tool no_such_tool from the script is left out on purpose; the other three names the
    // model calls are present.
    o.tools = std::vector<chat::ToolPtr>{explode, report_tool(), echo_tool()};
    Served s(LangGraphReactAgent::make("sturdy", "Cope.", std::move(o)));

    // A tool that raises, an invented tool name and arguments that fail the schema: the
    // model reads the error texts and the task completes.
    auto first = stream_all(s.card(), "try the tools");
    // This task consumes the first two turns: the three bad calls and then "Recovered.".
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.back().task_state, "completed") << dump(first.back());
    EXPECT_EQ(first.back().content, "Recovered.");
    auto texts = tool_texts(models, 1);
    // Three answers for three calls, so one failing call does not keep the others from being
    // answered.
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], "Error executing tool 'explode': kaboom");
    EXPECT_EQ(texts[1], "Error: Tool 'no_such_tool' not found.");
    // The call passes "extra" but no "topic", so the schema reports one error, for topic. Only the
    // beginning is compared, which leaves the rest of the validation text free to vary.
    EXPECT_EQ(texts[2].rfind("Error executing tool 'make_report': 1 validation error for make_reportInput\ntopic\n", 0), 0u)
        << texts[2];
    EXPECT_EQ(texts[2].find("secret-value"), std::string::npos) << "the refused value is not shown";

    // The provider fails after a tool step: the task fails with the error's text, and the
    // model's key never reaches the caller.
    auto failed = stream_all(s.card(), "the provider breaks");
    // This task takes the next two turns: the echo call succeeds and the model call after it gets
    // the scripted 500. As retries are off, "Back again." remains for the third task.
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed.back().task_state, "failed") << dump(failed.back());
    ASSERT_TRUE(failed.back().content);
    // The caller gets a text that begins with "Error: ", so the content is checked to be present
    // before it is read.
    EXPECT_EQ(failed.back().content->rfind("Error: ", 0), 0u) << *failed.back().content;
    // Each chunk is searched, not just the last, because the key could also slip out in an earlier
    // status.
    for (const auto& c : failed) EXPECT_EQ(dump(c).find("sk-react-test"), std::string::npos) << dump(c);

    // The server goes on serving.
    auto next = stream_all(s.card(), "again");
    // The third task gets the fifth and last turn. Its answer also confirms that the two tasks
    // before it used exactly four.
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(next.back().task_state, "completed") << dump(next.back());
    EXPECT_EQ(next.back().content, "Back again.");
}

TEST(ReactEndToEnd, AModelThatNeverStopsEndsAtTheStepBudget) {
    // A single looping turn that asks for a tool, so the model never gives an answer of its own
    // and nothing but the step budget can end the run.
    Models models(R"({"models": {"gpt-loop": {"loop": true, "turns": [
      {"tool_calls": [{"id": "c", "name": "echo", "args": {"text": "again"}}]}]}}})");
    auto o = on_model(models, "gpt-loop");
    o.tools = std::vector<chat::ToolPtr>{echo_tool()};
    Served s(LangGraphReactAgent::make("looper", "Loop.", std::move(o)));
    auto chunks = stream_all(s.card(), "loop forever");
    ASSERT_FALSE(chunks.empty());
    // The last step the budget allows ends the run with the model's pending call: the task
    // completes with the stream's closing answer, after 13 model calls (25 steps).
    EXPECT_EQ(chunks.back().task_state, "completed") << dump(chunks.back());
    EXPECT_EQ(chunks.back().content, "Stream finished.");
    // Model and tool steps alternate and the model comes first: 13 model steps and 12 tool steps
    // make 25. The thirteenth call is the one left pending.
    EXPECT_EQ(models.requests().size(), 13u);
    // The budget belongs to one run, so a second task can start over after the first has used its
    // budget up.
    auto again = stream_all(s.card(), "once more");
    EXPECT_EQ(again.back().task_state, "completed");
}

// ---------------------------------------------------------------------------------------

TEST(ReactComposed, SubAgentReportsThroughTheCoordinator) {
    // One server scripts both models, and each model name has its own list of turns. The
    // sub-agent's requests therefore do not use up the coordinator's turns.
    Models models(R"({"models": {
      "gpt-coord": [
        {"tool_calls": [{"id": "d1", "name": "delegate_to_reporter", "args": {"query": "Report on A2A"}}]},
        {"text": "The reporter wrote it."}],
      "gpt-sub": [
        {"tool_calls": [{"id": "r1", "name": "make_report", "args": {"topic": "A2A"}}]},
        {"text": "Report written."}]}})");
    auto sub_options = on_model(models, "gpt-sub");
    // The report tool is given to the sub-agent only, so a report.md that reaches the caller must
    // have come through the delegation.
    sub_options.tools = std::vector<chat::ToolPtr>{report_tool()};
    auto sub = LangGraphReactAgent::make("reporter", "Write reports.", std::move(sub_options));
    auto coord_options = on_model(models, "gpt-coord");
    coord_options.agents = std::vector<std::shared_ptr<AgentInterface>>{sub};
    auto coord = LangGraphReactAgent::make("coordinator", "Delegate.", std::move(coord_options));
    // The coordinator was given no tools of its own; the one it has was made from the sub-agent
    // and named after it.
    ASSERT_EQ(coord->resolved_tools.size(), 1u);
    EXPECT_EQ(coord->resolved_tools[0]->name, "delegate_to_reporter");

    Served s(coord);
    auto chunks = stream_all(s.card(), "Get me a report");
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks.back().task_state, "completed") << dump(chunks.back());
    EXPECT_EQ(chunks.back().content, "The reporter wrote it.");
    // The sub-agent's artifact reached the caller of the coordinator.
    EXPECT_TRUE(has_artifact(chunks, "report.md"));
    // The sub-agent answered the delegation call.
    auto texts = tool_texts(models, 3);
    // The requests arrive as coordinator, reporter, reporter, coordinator, so index 3 is the
    // coordinator's second call, the first to carry the delegation's answer.
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_NE(texts[0].find("Report written."), std::string::npos) << texts[0];
}

TEST(ReactComposed, McpServerOverStdioWithATimeOut) {
    // The first turn calls a quick tool and one that takes 5000 ms. The third turn is kept for the
    // second task, which shows that the server still works.
    Models models(R"({"models": {"gpt-mcp": [
        {"tool_calls": [{"id": "m1", "name": "add", "args": {"a": 2, "b": 3}},
                        {"id": "m2", "name": "slow", "args": {"ms": 5000}}]},
        {"text": "2 + 3 = 5."},
        {"text": "Still serving."}]}})");
    auto agent = LangGraphReactAgent::make("calculator", "Use the math server.", on_model(models, "gpt-mcp"));
    // Added after construction but before the agent is served, so the tools are known by the first
    // request. The server is started as a child process with the argument "stdio". The time-out of
    // 0.3 seconds is far below the 5 seconds that slow is asked to take, while add has ample time.
    agent->add_mcp_server(json::object{{"math", json::object{{"command", MCP_TEST_SERVER},
                                                             {"args", json::array{"stdio"}},
                                                             {"transport", "stdio"},
                                                             {"timeout", 0.3}}}});
    Served s(agent);
    auto chunks = stream_all(s.card(), "What is 2 + 3?");
    ASSERT_FALSE(chunks.empty());
    EXPECT_EQ(chunks.back().task_state, "completed") << dump(chunks.back());
    EXPECT_EQ(chunks.back().content, "2 + 3 = 5.");
    auto reqs = models.requests();
    // A call that timed out still counts as answered, so the run goes on to its second model call
    // instead of failing.
    ASSERT_EQ(reqs.size(), 2u);
    // The MCP tools were offered with their input schemas.
    bool offered = false;
    // The flag becomes true only if add is offered and its schema requires exactly a and b, in
    // that order. It stays false if the tool is missing, so one check covers both.
    for (const auto& t : reqs[0].body.at("tools").as_array())
        if (t.at("function").at("name") == "add")
            offered = t.at("function").at("parameters").at("required") == json::array{"a", "b"};
    EXPECT_TRUE(offered) << reqs[0].body;
    // The sum reached the model; the call that outlived its time-out became an error text.
    auto texts = tool_texts(models, 1);
    ASSERT_EQ(texts.size(), 2u);
    // Looks only for the digit of the sum, which leaves the wording of the server's reply open.
    EXPECT_NE(texts[0].find('5'), std::string::npos) << texts[0];
    // Compares the beginning alone, because the text after it comes from the time-out error.
    EXPECT_EQ(texts[1].rfind("Error executing tool 'slow': ", 0), 0u) << texts[1];

    // The server goes on serving after the time-out.
    auto next = stream_all(s.card(), "Anything else?");
    // The time-out hit one call, not the connection of the agent to its callers: a new task is
    // accepted and takes the third scripted turn.
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(next.back().task_state, "completed") << dump(next.back());
    EXPECT_EQ(next.back().content, "Still serving.");
}

}  // namespace
