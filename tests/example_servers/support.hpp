#pragma once
// Runs the example A2A servers as programs against the scripted model server, and reads
// what they serve: their card, the raw events of a streamed task, and the chunks our
// connector makes of them.

#include "scripted_model/scripted_model.hpp"

#include <velk_agents/utils/a2a_connector.hpp>

#include <a2a/client.hpp>
#include <a2a/types.hpp>
#include <http/client.hpp>
#include <velk/encoding.hpp>
#include <velk/run_sync.hpp>

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

extern char** environ;

namespace servers_test {

namespace json = boost::json;
namespace a2a = velk::a2a;
using Clock = std::chrono::steady_clock;

inline std::string script_path() { return VELK_SOURCE_DIR "/tests/fixtures/scripts/example_servers.json"; }

/// The scripted model server with the example servers' script, in this process.
class ScriptedModel {
public:
    ScriptedModel() : server_(velk::testing::Script::from_file(script_path())) { server_.start(); }
    ~ScriptedModel() { server_.stop(); }
    std::string base_url() const { return server_.base_url(); }
    velk::testing::ScriptedModelServer& server() { return server_; }

    /// The environment that points the servers' models here.
    std::map<std::string, std::string> env() const {
        return {{"OPENAI_BASE_URL", base_url() + "/v1"},
                {"OPENAI_API_KEY", "sk-scripted"},
                {"GOOGLE_GEMINI_BASE_URL", base_url()},
                {"GOOGLE_API_KEY", "google-scripted"}};
    }

private:
    velk::testing::ScriptedModelServer server_;
};

/// One example server program, started on a free port; its log lines (stderr) are read
/// all the time, so that it never blocks on a full pipe.
class ServerProcess {
public:
    ServerProcess(const std::string& program, const std::map<std::string, std::string>& env_overrides,
                  std::vector<std::string> args = {"--port", "0"}) {
        std::map<std::string, std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            auto eq = kv.find('=');
            if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        for (const auto& [k, v] : env_overrides) {
            if (v.empty()) env.erase(k);
            else env[k] = v;
        }
        std::vector<std::string> env_text;
        for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (auto& s : env_text) envp.push_back(s.data());
        envp.push_back(nullptr);

        std::vector<std::string> argv_text{program};
        for (auto& a : args) argv_text.push_back(a);
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);

        int err_pipe[2];
        // Close-on-exec, so no other child inherits this pipe and holds its end open; the
        // dup2 onto the child's stderr clears the flag there.
        if (::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        int rc = ::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        ::close(err_pipe[1]);
        if (rc != 0) {
            ::close(err_pipe[0]);
            throw std::runtime_error("cannot start " + program);
        }
        reader_ = std::thread([this, fd = err_pipe[0]] { read_lines(fd); });
    }

    ~ServerProcess() {
        stop();
        if (reader_.joinable()) reader_.join();
    }

    /// Waits until the server announces where it listens; false when it ended or did not
    /// announce within the limit.
    bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        const std::string marker = "Uvicorn running on ";
        std::string line;
        if (!wait_for_line(marker, limit, &line)) return false;
        auto at = line.find(marker) + marker.size();
        auto end = line.find(' ', at);
        url = line.substr(at, end - at);
        port = static_cast<unsigned short>(std::stoi(url.substr(url.rfind(':') + 1)));
        return true;
    }

    /// Waits for a log line that contains `text`.
    bool wait_for_line(const std::string& text, std::chrono::milliseconds limit, std::string* found = nullptr) {
        std::unique_lock g(lock_);
        return changed_.wait_for(g, limit, [&] {
            for (const auto& l : lines_)
                if (l.find(text) != std::string::npos) {
                    if (found) *found = l;
                    return true;
                }
            return ended_;
        }) && [&] {
            for (const auto& l : lines_)
                if (l.find(text) != std::string::npos) return true;
            return false;
        }();
    }

    /// The "message" of every JSON log line so far, in order.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& l : log_lines()) {
            boost::system::error_code ec;
            auto v = json::parse(l, ec);
            if (!ec && v.is_object())
                if (auto m = v.get_object().if_contains("message"); m && m->is_string())
                    out.emplace_back(m->get_string());
        }
        return out;
    }
    std::vector<std::string> log_lines() const {
        std::lock_guard g(lock_);
        return lines_;
    }
    std::string log_text() const {
        std::string all;
        for (const auto& l : log_lines()) all += l + "\n";
        return all;
    }

    /// Sends `sig` and waits for the process; answers its exit status (128 + signal when
    /// a signal ended it).
    int stop(int sig = SIGTERM) {
        if (pid_ <= 0) return status_;
        ::kill(pid_, sig);
        return reap();
    }
    /// Waits for the process to end by itself.
    int wait_exit() {
        if (pid_ <= 0) return status_;
        return reap();
    }

    std::string url;
    unsigned short port = 0;

private:
    // The process may end before the reader has taken its last lines from the pipe: wait
    // for the pipe's end too, so that what the process wrote is all there once it is reaped.
    int reap() {
        int st = 0;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        std::unique_lock g(lock_);
        changed_.wait_for(g, std::chrono::seconds(10), [&] { return ended_; });
        return status_;
    }

    void read_lines(int fd) {
        std::string partial;
        std::array<char, 4096> buf;
        while (true) {
            ssize_t n = ::read(fd, buf.data(), buf.size());
            if (n <= 0) break;
            partial.append(buf.data(), static_cast<std::size_t>(n));
            std::size_t nl;
            std::lock_guard g(lock_);
            while ((nl = partial.find('\n')) != std::string::npos) {
                lines_.push_back(strip_colour(partial.substr(0, nl)));
                partial.erase(0, nl + 1);
            }
            changed_.notify_all();
        }
        ::close(fd);
        std::lock_guard g(lock_);
        if (!partial.empty()) lines_.push_back(strip_colour(partial));
        ended_ = true;
        changed_.notify_all();
    }
    // The log lines are coloured by level; tests read them plain.
    static std::string strip_colour(const std::string& s) {
        std::string out;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
                auto m = s.find('m', i);
                if (m == std::string::npos) break;
                i = m;
                continue;
            }
            out += s[i];
        }
        return out;
    }

    pid_t pid_ = -1;
    int status_ = -1;
    std::thread reader_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    bool ended_ = false;
};

/// GET <base><path>: (status, body as JSON or null).
inline std::pair<int, json::value> get_json(const std::string& url) {
    return velk::run_sync([&]() -> boost::asio::awaitable<std::pair<int, json::value>> {
        velk::http::Request r;
        r.url = url;
        auto res = co_await velk::http::fetch(r);
        boost::system::error_code ec;
        auto v = json::parse(res.body, ec);
        co_return std::pair<int, json::value>{res.status, ec ? json::value(nullptr) : v};
    });
}

/// The card served at "/.well-known/agent.json".
inline a2a::AgentCard fetch_card(const std::string& base) {
    auto [status, body] = get_json(base + "/.well-known/agent.json");
    if (status != 200) throw std::runtime_error("card answered " + std::to_string(status));
    return json::value_to<a2a::AgentCard>(body);
}

/// The raw results of one `message/stream` call, each as its JSON.
inline std::vector<json::object> stream_events(const std::string& url, const std::string& text,
                                               std::optional<json::object> metadata = std::nullopt) {
    return velk::run_sync([&]() -> boost::asio::awaitable<std::vector<json::object>> {
        a2a::A2AClient client(url);
        a2a::SendStreamingMessageRequest req;
        req.id = "req-1";
        req.params.message.message_id = velk::uuid4_hex();
        req.params.message.role = a2a::Role::user;
        a2a::TextPart part;
        part.text = text;
        req.params.message.parts.push_back(a2a::Part{part});
        req.params.metadata = std::move(metadata);
        auto stream = client.send_message_streaming(std::move(req));
        std::vector<json::object> out;
        while (auto item = co_await stream.next()) {
            if (auto* ok = std::get_if<a2a::SendStreamingMessageSuccessResponse>(&*item)) {
                out.push_back(json::value_from(ok->result).as_object());
            } else {
                json::object error = json::value_from(std::get<a2a::JsonRpcErrorResponse>(*item)).as_object();
                error["kind"] = "error";
                out.push_back(std::move(error));
            }
        }
        co_return out;
    });
}

/// The chunks our connector makes of one streamed task.
inline std::vector<velk_agents::utils::A2AClientChunk> connector_chunks(const a2a::AgentCard& card,
                                                                        const std::string& text,
                                                                        json::object kwargs = {}) {
    return velk::run_sync([&]() -> boost::asio::awaitable<std::vector<velk_agents::utils::A2AClientChunk>> {
        auto stream = velk_agents::utils::A2AConnector::astream_to_agent(card, json::value(text), kwargs);
        std::vector<velk_agents::utils::A2AClientChunk> out;
        while (auto c = co_await stream.next()) out.push_back(std::move(*c));
        co_return out;
    });
}

/// The states of the status updates, in order.
inline std::vector<std::string> states(const std::vector<json::object>& events) {
    std::vector<std::string> out;
    for (const auto& e : events)
        if (e.at("kind") == "status-update") out.emplace_back(e.at("status").at("state").as_string());
    return out;
}

/// The artifact updates, in order.
inline std::vector<json::object> artifact_updates(const std::vector<json::object>& events) {
    std::vector<json::object> out;
    for (const auto& e : events)
        if (e.at("kind") == "artifact-update") out.push_back(e.at("artifact").as_object());
    return out;
}

/// One part of an artifact update: the artifact's name, the part's kind ("text", "file",
/// "data"), the file's MIME type (files only) and its payload: a text part's text as sent,
/// a file part's base64 bytes as sent.
struct ArtifactPart {
    std::string artifact;
    std::string kind;
    std::string mime;
    std::string payload;
    bool operator<(const ArtifactPart& o) const {
        return std::tie(artifact, kind, mime) < std::tie(o.artifact, o.kind, o.mime);
    }
};

/// Every part of every artifact update whose artifact carries a name ending in `suffix`
/// (".csv", ".png"), in order.
inline std::vector<ArtifactPart> named_artifact_parts(const std::vector<json::object>& events, std::string_view suffix) {
    std::vector<ArtifactPart> out;
    for (const auto& a : artifact_updates(events)) {
        const auto* name = a.if_contains("name");
        if (!name || !name->is_string() || !std::string_view(name->get_string()).ends_with(suffix)) continue;
        for (const auto& p : a.at("parts").as_array()) {
            ArtifactPart part{std::string(name->get_string()), std::string(p.at("kind").as_string()), "", ""};
            if (part.kind == "text") part.payload = std::string(p.at("text").as_string());
            if (part.kind == "file") {
                const auto& f = p.at("file").as_object();
                if (auto m = f.if_contains("mimeType"); m && m->is_string()) part.mime = std::string(m->get_string());
                if (auto b = f.if_contains("bytes"); b && b->is_string()) part.payload = std::string(b->get_string());
            }
            out.push_back(std::move(part));
        }
    }
    return out;
}

/// The names of the tool artifacts (tables and images) of a stream, sorted.
inline std::vector<std::string> tool_artifact_names(const std::vector<json::object>& events) {
    std::set<std::string> names;
    for (const char* suffix : {".csv", ".png"})
        for (const auto& p : named_artifact_parts(events, suffix)) names.insert(p.artifact);
    return {names.begin(), names.end()};
}

/// The text of every status message, in order.
inline std::vector<std::string> status_texts(const std::vector<json::object>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (e.at("kind") != "status-update") continue;
        auto m = e.at("status").as_object().if_contains("message");
        if (!m || !m->is_object()) continue;
        for (const auto& p : m->at("parts").as_array())
            if (p.at("kind") == "text") out.emplace_back(p.at("text").as_string());
    }
    return out;
}

/// The card JSON, checked to be the same at both well-known paths; null when either fails.
inline json::object served_card(const std::string& base) {
    auto [status, agent_json] = get_json(base + "/.well-known/agent.json");
    auto [status2, agent_card_json] = get_json(base + "/.well-known/agent-card.json");
    EXPECT_EQ(status, 200);
    EXPECT_EQ(status2, 200);
    EXPECT_EQ(agent_json, agent_card_json);
    return agent_json.is_object() ? agent_json.as_object() : json::object{};
}

/// The ids of the card's skills, in order.
inline std::vector<std::string> skill_ids(const json::object& card) {
    std::vector<std::string> out;
    for (const auto& s : card.at("skills").as_array()) out.emplace_back(s.at("id").as_string());
    return out;
}

/// Every "references" list found in the metadata of the events (artifacts, status
/// updates and their messages).
inline std::vector<json::array> references_in(const std::vector<json::object>& events) {
    std::vector<json::array> out;
    auto take = [&](const json::value* meta) {
        if (!meta || !meta->is_object()) return;
        if (auto r = meta->as_object().if_contains("references"); r && r->is_array()) out.push_back(r->as_array());
    };
    for (const auto& e : events) {
        take(e.if_contains("metadata"));
        if (auto a = e.if_contains("artifact"); a && a->is_object()) take(a->as_object().if_contains("metadata"));
        if (auto st = e.if_contains("status"); st && st->is_object())
            if (auto m = st->as_object().if_contains("message"); m && m->is_object())
                take(m->as_object().if_contains("metadata"));
    }
    return out;
}

/// The text of the text parts of every artifact update, joined.
inline std::string artifact_text(const std::vector<json::object>& events) {
    std::string all;
    for (const auto& a : artifact_updates(events))
        for (const auto& p : a.at("parts").as_array())
            if (p.at("kind") == "text") all += p.at("text").as_string();
    return all;
}

/// The names of the tools the status updates report as called.
inline std::string joined_status_texts(const std::vector<json::object>& events) {
    std::string all;
    for (const auto& t : status_texts(events)) all += t + "\n";
    return all;
}

/// Runs `node <script> <args...>` from the source root; returns its stdout.
inline std::string run_node(const std::string& script, const std::vector<std::string>& args) {
    std::string cmd = "cd '" VELK_SOURCE_DIR "' && node " + script;
    for (auto& a : args) cmd += " '" + a + "'";
    cmd += " </dev/null 2>/dev/null";
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    std::array<char, 4096> buf;
    while (auto n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
    ::pclose(p);
    return out;
}

}  // namespace servers_test
