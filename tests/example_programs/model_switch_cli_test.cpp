// The model-switching console chat, driven through its standard input, offline.

#include "program_runner.hpp"

#include "scripted_model/scripted_model.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace {

namespace json = boost::json;
using namespace example_programs_test;

// Only the greeting lines that stay the same from run to run; the list of models before them is
// taken from the program's own output.
const std::string INTRO_TAIL =
    "Loaded model: openai/gpt-4.1\n"
    "Type your message, or type /switch to change model, or /exit to quit or /help to show available commands.\n";

// Starts with a newline because the piped input is not echoed: the "You: " prompt is still on an
// open line when the help text comes.
const std::string HELP =
    "\nAvailable commands:\n"
    "  /help    Show this help message\n"
    "  /switch  Switch to another model\n"
    "  /exit    Quit the chat\n"
    "Type anything else to chat with the assistant.\n\n";

// The menu as the chat prints it in the switch dialogue.
std::string menu_lines(const std::vector<std::string>& ids) {
    // Numbers count from 1, so `ids[1]` is shown as "[2]" and picked by typing 2.
    std::string out = "Available models:\n";
    for (std::size_t i = 0; i < ids.size(); ++i) out += "  [" + std::to_string(i + 1) + "] " + ids[i] + "\n";
    return out;
}

// The text of every message a recorded model request carried, in order, whatever the format.
std::vector<std::string> texts_of(const json::value& request) {
    std::vector<std::string> out;
    const auto& body = request.at("body").as_object();
    // OpenAI-style bodies carry a "messages" array. Content that is not a plain string is kept as
    // its JSON text, so it still takes one entry.
    if (const auto* messages = body.if_contains("messages")) {
        for (const auto& m : messages->as_array())
            out.push_back(std::string(m.at("role").as_string()) + ": " +
                          (m.at("content").is_string() ? std::string(m.at("content").as_string()) : json::serialize(m.at("content"))));
    }
    // Google-style bodies carry "contents" with parts instead. Each text part becomes an entry of
    // its own, and parts without text are left out.
    if (const auto* contents = body.if_contains("contents")) {
        for (const auto& c : contents->as_array())
            for (const auto& p : c.at("parts").as_array())
                if (const auto* t = p.as_object().if_contains("text"))
                    out.push_back(std::string(c.at("role").as_string()) + ": " + std::string(t->as_string()));
    }
    return out;
}

struct Chat : ::testing::Test {
    Result chat(const std::string& input, std::map<std::string, std::optional<std::string>> env = {}) {
        // Set after the caller's entries, so it wins over them. `run_executable` strips this
        // variable from the inherited environment and applies `env` afterwards, which is how it
        // gets through.
        env["VELK_EXAMPLE_MODEL_REQUESTS"] = file;
        // The example's address settings point into the program's own scripted server.
        return run_program("hello_world_model_switch_cli", {.env = env, .input = input});
    }
    std::vector<std::string> ids(const std::string& out) {
        // "Available models: ['a', 'b', ...]"
        const auto at = out.find("Available models: [");
        const auto end = out.find("]\n", at);
        std::vector<std::string> v;
        // 19 is the length of "Available models: [", so the list starts right after the bracket.
        // The line must be present in `out`.
        std::string list = out.substr(at + 19, end - at - 19);
        // Walks from quote to quote: in "'a', 'b'" the first pair is at 0 and 2, giving "a", and
        // the search goes on at 3 and finds the next quote at 5.
        for (std::size_t i = 0; i < list.size();) {
            const auto open = list.find('\'', i);
            if (open == std::string::npos) break;
            const auto close = list.find('\'', open + 1);
            v.push_back(list.substr(open + 1, close - open - 1));
            i = close + 1;
        }
        return v;
    }
    std::string file = requests_file("chat");
};

TEST_F(Chat, CommandsTurnsAndSwitchesKeepTheHistory) {
    // The lines try spaces around a command, mixed case, a blank line and a command with extra
    // words. Only a whole line that equals a command counts as one.
    const Result r = chat("hello there\n  /HELP \n   \n/help me\n/Switch\n 2 \nsecond question\n/exit\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto menu = ids(r.out);
    // Must stop the test on failure, as the checks below index up to 7.
    ASSERT_EQ(menu.size(), 8u);
    EXPECT_EQ(menu[0], "openai/gpt-4.1");
    EXPECT_EQ(menu[1], "google/gemini-2.5-flash");
    EXPECT_EQ(menu[6], "openai-compatible/Qwen/Qwen3-30B-A3B");
    // Only the two ends are compared; the text between them is left open, unlike entry 6, which
    // has nothing there.
    EXPECT_TRUE(menu[2].starts_with("openai-compatible/") && menu[2].ends_with(":Qwen/Qwen3-30B-A3B"));
    EXPECT_TRUE(menu[7].starts_with("azure-openai/"));

    // The model list is copied from the output, from the first '[' through its closing bracket, so
    // this comparison cannot catch a wrong list; the checks on `menu` do that. All the rest must
    // match to the character.
    const std::string want =
        "Welcome to the Hello World Model Switch CLI!\n"
        "Available models: " + r.out.substr(r.out.find('['), r.out.find("]\n") - r.out.find('[') + 1) + "\n" +
        INTRO_TAIL +
        "You: Agent (openai/gpt-4.1): Hello! I am gpt-4.1.\n"
        "You: " + HELP +
        "You: "  // the blank line: nothing
        "You: Agent (openai/gpt-4.1): Hello! I am gpt-4.1.\n"  // "/help me" is a chat line
        "You: Current model: openai/gpt-4.1\n" + menu_lines(menu) +
        "Select model number: Switched to model: google/gemini-2.5-flash\n"
        "You: Agent (google/gemini-2.5-flash): Hello! I am gemini-2.5-flash.\n"
        "You: Goodbye!\n";
    EXPECT_EQ(r.out, want);

    const json::array requests = read_requests(file);
    // One request each for "hello there", "/help me" and "second question"; the commands, the menu
    // answer and the blank line send none.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].at("format"), "openai");
    EXPECT_EQ(requests[2].at("format"), "google");
    // The first turn: the system message and the line; the third (new model): the whole history.
    const auto first = texts_of(requests[0]);
    EXPECT_EQ(first.back(), "user: hello there");
    const auto third = texts_of(requests[2]);
    // Two finished turns of two messages plus the new question make five. Whatever stands ahead of
    // them, such as a system message, is not compared. The earlier answers carry the role "model"
    // although another model gave them, since the history is sent in the new model's format.
    const std::vector<std::string> tail(third.end() - 5, third.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"user: hello there", "model: Hello! I am gpt-4.1.", "user: /help me",
                                              "model: Hello! I am gpt-4.1.", "user: second question"}));
}

TEST_F(Chat, BadSelectionsKeepTheModel) {
    struct Case {
        const char* input;
        const char* answer;
    };
    // Whole numbers outside the menu are an invalid selection, and text that is no whole number,
    // the empty line included, is invalid input. With eight models, 9 is the first number past the
    // end.
    const std::vector<Case> cases = {
        {"0", "Invalid selection. No switch performed."}, {"-1", "Invalid selection. No switch performed."},
        {"9", "Invalid selection. No switch performed."}, {"abc", "Invalid input. No switch performed."},
        {"2.5", "Invalid input. No switch performed."},   {"", "Invalid input. No switch performed."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // The line after the bad answer must already be a chat line: for "9" the input is /switch,
        // 9, hi, /exit, and "hi" has to reach the first model.
        const Result r = chat(std::string("/switch\n") + c.input + "\nhi\n/exit\n");
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find(std::string("Select model number: ") + c.answer + "\nYou: Agent (openai/gpt-4.1): Hello! I am gpt-4.1.\n"),
                  std::string::npos)
            << r.out;
        // Called for its side effect: reading deletes the file, so the next case does not start
        // with this one's requests.
        read_requests(file);
    }
}

TEST_F(Chat, SwitchToAnOpenAICompatibleModelAndEndOfInput) {
    // Picks menu entry 3, the id at index 2, and leaves out /exit on purpose.
    const Result r = chat("/switch\n3\nhi\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Matches from the closing parenthesis on, so the model id before it does not matter.
    EXPECT_NE(r.out.find("): Hello from an OpenAI-compatible model.\n"), std::string::npos) << r.out;
    // The end of input at the prompt ends the chat as /exit does.
    EXPECT_TRUE(r.out.ends_with("You: Goodbye!\n")) << r.out;
    const json::array requests = read_requests(file);
    ASSERT_EQ(requests.size(), 1u);
    // The request names the bare model, without the provider prefix or the middle part of the menu
    // id.
    EXPECT_EQ(requests[0].at("body").at("model"), "Qwen/Qwen3-30B-A3B");
}

TEST_F(Chat, AFailedTurnIsReportedAndTheChatGoesOn) {
    // A model server that answers every request with the provider's error: every turn
    // fails, the chat goes on.
    velk::testing::ScriptedModelServer refusing(velk::testing::Script::from_json(json::parse(R"({"models": {}})")));
    refusing.start();
    // Entries given here are applied after the provider variables are stripped, so they reach the
    // program and send its requests to this server.
    const Result r = chat("hi\nagain\n/exit\n", {{"OPENAI_BASE_URL", refusing.base_url() + "/v1"}, {"OPENAI_API_KEY", "k"}});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto first = r.out.find("You: Error: Agent 'HelloWorldAgent-openai/gpt-4.1': ");
    ASSERT_NE(first, std::string::npos) << r.out;
    // Starts one past the first error, so only a second one can match.
    EXPECT_NE(r.out.find("You: Error: ", first + 1), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("You: Goodbye!\n"));
}

}  // namespace
