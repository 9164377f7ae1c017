/*
 * Drives a conversation through a tree of agents. The runner picks the agent that continues the
 * session, stores the user's message and forwards the agent's events. The agent loops: it rebuilds
 * the conversation from the session, calls the model, runs the requested tools and stores their
 * responses for the next round, until an answer has no calls or a tool's actions end or redirect
 * the run. The session is the memory between rounds, so an event has to be stored before the next
 * model call. A transfer runs the target on the same invocation context, which therefore shares
 * the session and the call count.
 */
#include "adk/agents.hpp"

#include <velk/encoding.hpp>
#include <velk/errors.hpp>

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <map>
#include <set>

namespace velk::adk {

namespace json = boost::json;
using EventStream = velk::AsyncStream<Event>;

namespace {

// Accepts letters, digits and underscores with no leading digit, and lets bytes from 0x80 up
// through, so UTF-8 letters pass without being decoded. "agent_2" is accepted; "2nd", "my-agent"
// and the empty string are not.
bool is_identifier(std::string_view s) {
    if (s.empty()) return false;
    // The cast matters: passing a negative char to `std::isalpha` is undefined behaviour.
    auto head = static_cast<unsigned char>(s[0]);
    if (!(std::isalpha(head) || head == '_' || head >= 0x80)) return false;
    for (unsigned char c : s)
        if (!(std::isalnum(c) || c == '_' || c >= 0x80)) return false;
    return true;
}

// Matches both halves of a credential exchange, the call the run emits and the response that comes
// back under the same name, so `contents_for` can keep both out of the model's prompt.
bool is_auth_part(const Part& p) {
    return (p.function_call && p.function_call->name == REQUEST_EUC_FUNCTION_CALL_NAME) ||
           (p.function_response && p.function_response->name == REQUEST_EUC_FUNCTION_CALL_NAME);
}

// Another agent's event as context for this agent's model: its texts, calls and results
// as the user's words, so the model does not take them for its own.
Content foreign_content(const Event& e) {
    // The caller must have checked that the content and its part list are present. For an author
    // "helper", the text "hi" becomes "[helper] said: hi". Thoughts and parts with only inline
    // data are dropped, so the heading may end up as the only part.
    std::vector<Part> parts{Part::from_text("For context:")};
    for (const auto& p : *e.content->parts) {
        if (p.thought.value_or(false)) continue;
        if (p.text && !p.text->empty()) {
            parts.push_back(Part::from_text("[" + e.author + "] said: " + *p.text));
        } else if (p.function_call) {
            // A call without arguments is written as `null`, which keeps it distinct from one with
            // an empty object, written as `{}`.
            json::value args = p.function_call->args ? json::value(*p.function_call->args) : json::value(nullptr);
            parts.push_back(Part::from_text("[" + e.author + "] called tool `" + p.function_call->name +
                                            "` with parameters: " + json::serialize(args)));
        } else if (p.function_response) {
            parts.push_back(Part::from_text("[" + e.author + "] `" + p.function_response->name +
                                            "` tool returned result: " + json::serialize(p.function_response->response)));
        }
    }
    return Content{std::string("user"), std::move(parts)};
}

// The conversation of the session as this agent's model sees it.
std::vector<Content> contents_for(const Session& session, const std::string& agent_name) {
    // Builds copies, because the result is used after the service's lock has been released.
    std::vector<Content> out;
    for (const auto& e : session.events) {
        if (e.partial.value_or(false) || !e.content || !e.content->parts) continue;
        const std::vector<Part>& given = *e.content->parts;
        std::vector<Part> parts;
        std::copy_if(given.begin(), given.end(), std::back_inserter(parts), [](const Part& p) { return !is_auth_part(p); });
        // An event made up only of credential parts would otherwise leave an empty message in the
        // conversation.
        if (parts.empty()) continue;
        Content c{e.content->role, std::move(parts)};
        if (e.author != "user" && e.author != agent_name) {
            // `foreign_content` needs the author as well as the parts, so it gets a copy of the
            // event that carries the filtered content.
            Event copy = e;
            copy.content = std::move(c);
            out.push_back(foreign_content(copy));
            continue;
        }
        // A missing role is derived from the author; other agents' events have already been
        // handled above, so whatever is not the user's here is this agent's own.
        if (!c.role) c.role = e.author == "user" ? "user" : "model";
        out.push_back(std::move(c));
    }
    return out;
}

// The sub-agents in their given order, then the parent if it is still alive. Siblings are not
// listed, though the lookup in `run_async` searches the whole tree.
std::vector<AgentPtr> transfer_targets(BaseAgent& agent) {
    std::vector<AgentPtr> out(agent.sub_agents.begin(), agent.sub_agents.end());
    if (auto parent = agent.parent_agent()) out.push_back(parent);
    return out;
}

std::string transfer_instruction(const std::vector<AgentPtr>& targets) {
    std::string text =
        "\n\nYou can hand the conversation to another agent by calling `transfer_to_agent` with its name when "
        "that agent is better suited to answer. The agents you can transfer to:";
    for (const auto& a : targets) {
        text += "\n- " + a->name;
        if (!a->description.empty()) text += ": " + a->description;
    }
    return text;
}

// The model receives function responses as objects: `{"a": 1}` passes unchanged, while 5 becomes
// `{"result": 5}` and null becomes `{"result": null}`.
json::object as_response(json::value result) {
    if (result.is_object()) return std::move(result.get_object());
    return json::object{{"result", std::move(result)}};
}

// Folds one call's actions into the step's total. Flags stay set once a call has set them; for the
// transfer target and for equal state keys the later call wins.
void merge_actions(EventActions& into, const EventActions& from) {
    into.skip_summarization = into.skip_summarization || from.skip_summarization;
    into.escalate = into.escalate || from.escalate;
    if (from.transfer_to_agent) into.transfer_to_agent = from.transfer_to_agent;
    for (const auto& [k, v] : from.state_delta) into.state_delta[k] = v;
    for (const auto& [k, v] : from.requested_auth_configs) into.requested_auth_configs[k] = v;
}

// The flow keeps each whole event in the session before handing it on: the next model
// call reads the conversation from there.
boost::asio::awaitable<void> emit_event(EventStream::Writer& out, InvocationContext& ctx, Event e) {
    // Storing comes before the yield, so a consumer that stops at this event still leaves it in
    // the session.
    if (!e.partial.value_or(false)) ctx.session_service->append_event(ctx.session, e);
    co_await out.yield(std::move(e));
}

}  // namespace

std::string new_invocation_context_id() { return "e-" + velk::uuid4(); }

// ---- BaseAgent

BaseAgent::BaseAgent(std::string agent_name, std::string agent_description, std::vector<AgentPtr> subs)
    : name(std::move(agent_name)), description(std::move(agent_description)), sub_agents(std::move(subs)) {
    if (!is_identifier(name))
        throw velk::ValueError("Found invalid agent name: `" + name + "`. Agent name must be a valid identifier.");
    // "user" is the author by which `contents_for` and the runner recognise the end user's events;
    // an agent of that name could not be told apart from them.
    if (name == "user")
        throw velk::ValueError("Agent name cannot be `user`. `user` is reserved for end-user's input.");
    for (const auto& s : sub_agents) {
        if (!s) throw velk::ValueError("Sub-agent of `" + name + "` is null");
        if (s->parent_agent())
            throw velk::ValueError("Agent `" + s->name + "` already has a parent agent, current parent: `" +
                                   s->parent_agent()->name + "`, trying to add: `" + name + "`");
    }
}

void BaseAgent::adopt_sub_agents() {
    // `weak_from_this` is empty until a `shared_ptr` owns the agent, so this cannot be done in the
    // constructor. The link is weak because the parent already owns its sub-agents, and a strong
    // one would form a cycle.
    for (const auto& s : sub_agents) s->parent_ = weak_from_this();
}

AgentPtr BaseAgent::root_agent() {
    // Climbs until there is no live parent; an agent whose parent has been destroyed counts as its
    // own root.
    AgentPtr a = shared_from_this();
    while (auto p = a->parent_agent()) a = p;
    return a;
}

// Depth first, starting with this agent and then its sub-agents in order; the first match wins
// when a name occurs twice.
AgentPtr BaseAgent::find_agent(const std::string& agent_name) {
    if (name == agent_name) return shared_from_this();
    for (const auto& s : sub_agents)
        if (auto found = s->find_agent(agent_name)) return found;
    return nullptr;
}

// ---- LlmAgent

LlmAgent::LlmAgent(Options o)
    : BaseAgent(std::move(o.name), std::move(o.description), std::move(o.sub_agents)),
      instruction(std::move(o.instruction)), model(std::move(o.model)), tools(std::move(o.tools)),
      generate_content_config(o.generate_content_config) {
    // Rejected here because `run_async` dereferences each tool without checking it.
    for (const auto& t : tools)
        if (!t) throw velk::ValueError("Agent `" + name + "` was given a null tool");
}

std::shared_ptr<LlmAgent> LlmAgent::create(Options options) {
    // The constructor is private, out of reach of `std::make_shared`, hence the plain `new`.
    std::shared_ptr<LlmAgent> agent(new LlmAgent(std::move(options)));
    agent->adopt_sub_agents();
    return agent;
}

std::string LlmAgent::model_name() const {
    if (auto s = std::get_if<std::string>(&model)) return *s;
    auto p = std::get<LlmPtr>(model);
    return p ? p->model : std::string();
}

LlmPtr LlmAgent::canonical_model() {
    // Runs on several loops may ask at once: the first resolves, the others take its client.
    std::lock_guard lock(resolve_lock_);
    if (resolved_) return resolved_;
    // A null client falls through and is treated like an empty model name, since `model_name`
    // returns "" for it.
    if (auto p = std::get_if<LlmPtr>(&model); p && *p) return resolved_ = *p;
    // A sub-agent without a model of its own uses its parent's.
    std::string m = model_name();
    // The parent takes its own lock while this one is held. Locks are thus taken from child to
    // parent, an order to keep so that two agents cannot wait on each other. The parent's client
    // is then cached here too.
    if (m.empty())
        if (auto parent = std::dynamic_pointer_cast<LlmAgent>(parent_agent())) return resolved_ = parent->canonical_model();
    if (m.empty()) throw velk::ValueError("No model found for agent `" + name + "`.");
    return resolved_ = LLMRegistry::resolve(m);
}

EventStream LlmAgent::run_async(std::shared_ptr<InvocationContext> ctx) {
    // The stream holds a strong reference, which keeps the agent alive while its events are being
    // consumed.
    auto self = std::static_pointer_cast<LlmAgent>(shared_from_this());
    return EventStream([self, ctx](EventStream::Writer out) -> boost::asio::awaitable<void> {
        ctx->agent = self;
        auto targets = transfer_targets(*self);
        std::map<std::string, ToolPtr> by_name;
        std::vector<FunctionDeclaration> declarations;
        for (const auto& t : self->tools) {
            by_name.emplace(t->name, t);
            if (auto d = t->declaration()) declarations.push_back(std::move(*d));
        }
        std::string system = self->instruction;
        if (!targets.empty()) {
            auto transfer = std::make_shared<TransferToAgentTool>();
            // If one of the agent's own tools already has this name, `emplace` fails: that tool
            // stays in place and the transfer tool is not declared a second time.
            if (by_name.emplace(transfer->name, transfer).second) declarations.push_back(*transfer->declaration());
            system += transfer_instruction(targets);
        }
        const bool streaming = ctx->run_config.streaming_mode == RunConfig::StreamingMode::SSE;

        // Checked before each model call; a tool can set the flag through its context, and the
        // events of the current step still go out first.
        while (!ctx->end_invocation) {
            // With a limit of 2 the third call raises the count to 3 and throws before the model
            // is asked. The count lives in the context, so agents reached by transfer draw on the
            // same budget. A limit of 0 or less skips the counting.
            if (ctx->run_config.max_llm_calls > 0 && ++ctx->llm_call_count > ctx->run_config.max_llm_calls)
                throw velk::RuntimeError("Max number of llm calls limit of `" +
                                         std::to_string(ctx->run_config.max_llm_calls) + "` exceeded");
            LlmRequest request;
            request.model = self->model_name();
            request.system_instruction = system;
            request.contents = ctx->session_service->read_session(
                *ctx->session, [&](const Session& session) { return contents_for(session, self->name); });
            request.tools = declarations;
            request.config = self->generate_content_config;

            auto llm = self->canonical_model();
            auto responses = llm->generate_content_async(std::move(request), streaming);
            std::optional<Event> answer;
            while (true) {
                auto r = co_await responses.next();
                if (!r) break;
                Event e = Event::make(ctx->invocation_id, self->name, std::move(r->content));
                if (r->partial) {
                    e.partial = true;
                    auto step = emit_event(out, *ctx, std::move(e));
                    co_await std::move(step);
                    continue;
                }
                // Held back until the stream ends, because the calls in it need ids before it is
                // stored; if several whole answers arrive, the last one is kept.
                answer = std::move(e);
            }
            // A model stream that ends without a whole answer ends the run quietly, with no error.
            if (!answer) co_return;

            // Every call gets an id, so its response can be matched to it.
            std::set<std::string> long_running;
            if (answer->content && answer->content->parts)
                for (auto& p : *answer->content->parts)
                    if (p.function_call) {
                        // Must happen before the event is emitted: the stored call and its later
                        // response have to carry the same id, and the tool loop below dereferences
                        // it.
                        if (!p.function_call->id || p.function_call->id->empty())
                            p.function_call->id = "adk-" + velk::uuid4();
                        auto it = by_name.find(p.function_call->name);
                        if (it != by_name.end() && it->second->is_long_running) long_running.insert(*p.function_call->id);
                    }
            if (!long_running.empty()) answer->long_running_tool_ids = long_running;
            // Taken before the answer is moved into the event stream, and after the ids are filled
            // in.
            auto calls = answer->get_function_calls();
            {
                auto step = emit_event(out, *ctx, std::move(*answer));
                co_await std::move(step);
            }
            if (calls.empty()) co_return;

            EventActions actions;
            std::vector<Part> responses_parts;
            for (const auto& call : calls) {
                auto it = by_name.find(call.name);
                // A name the agent has no tool for ends the run with an exception instead of a
                // response the model could read.
                if (it == by_name.end())
                    throw velk::ValueError("Function " + call.name + " is not found in the tools_dict.");
                // Each call gets fresh actions, which the tool context refers to by reference;
                // they have to outlive the awaited run and are merged only afterwards.
                EventActions own;
                ToolContext tool_context{*ctx, *call.id, own};
                auto run = it->second->run_async(call.args.value_or(json::object{}), tool_context);
                json::value result = co_await std::move(run);
                Part p;
                p.function_response = FunctionResponse{call.id, call.name, as_response(std::move(result))};
                responses_parts.push_back(std::move(p));
                merge_actions(actions, own);
            }
            // The responses of one round travel together in a single event, in the order of the
            // calls.
            Event response = Event::make(ctx->invocation_id, self->name,
                                         Content{std::string("user"), std::move(responses_parts)});
            response.actions = actions;
            {
                auto step = emit_event(out, *ctx, std::move(response));
                co_await std::move(step);
            }

            // Credentials are looked at before a transfer, so when one round asks for both, the
            // run stops here and the transfer is not carried out.
            if (!actions.requested_auth_configs.empty()) {
                std::vector<Part> parts;
                std::set<std::string> ids;
                for (const auto& [call_id, auth_config] : actions.requested_auth_configs) {
                    Part p;
                    std::string id = "adk-" + velk::uuid4();
                    // The new id belongs to the credential request itself; the id of the tool call
                    // that asked for it travels in the arguments, so the client's answer can be
                    // traced back to that call.
                    p.function_call = FunctionCall{
                        id, REQUEST_EUC_FUNCTION_CALL_NAME,
                        json::object{{"function_call_id", call_id}, {"auth_config", auth_config}}};
                    ids.insert(std::move(id));
                    parts.push_back(std::move(p));
                }
                Event auth = Event::make(ctx->invocation_id, self->name, Content{std::string("user"), std::move(parts)});
                auth.long_running_tool_ids = std::move(ids);
                auto step = emit_event(out, *ctx, std::move(auth));
                co_await std::move(step);
                co_return;
            }
            if (actions.transfer_to_agent) {
                // The search starts at the root, so an agent in another branch can be reached as
                // well as those listed in the instruction.
                auto target = self->root_agent()->find_agent(*actions.transfer_to_agent);
                if (!target) throw velk::ValueError("Agent " + *actions.transfer_to_agent + " not found in the agent tree.");
                auto sub = target->run_async(ctx);
                while (true) {
                    auto e = co_await sub.next();
                    if (!e) break;
                    // Yielded directly, not through `emit_event`: the target has already stored
                    // its events, and a second append would duplicate them.
                    co_await out.yield(std::move(*e));
                }
                // Control does not come back to this agent's loop once the target has finished.
                co_return;
            }
            // The tool responses are already in the session; returning here only skips the model
            // call that would have read them.
            if (!long_running.empty() || actions.skip_summarization) co_return;
        }
    });
}

// ---- Runner

Runner::Runner(Options o)
    : agent(std::move(o.agent)), app_name(std::move(o.app_name)), session_service(std::move(o.session_service)) {
    if (!agent) throw velk::ValueError("Runner needs an agent");
    if (!session_service) throw velk::ValueError("Runner needs a session service");
}

EventStream Runner::run_async(std::string user_id, std::string session_id, Content new_message, RunConfig run_config) {
    // Captures copies of the members instead of `this`, so the stream does not depend on the
    // runner staying alive.
    return EventStream([agent = agent, app = app_name, service = session_service, user_id = std::move(user_id),
                        session_id = std::move(session_id), message = std::move(new_message),
                        run_config](EventStream::Writer out) mutable -> boost::asio::awaitable<void> {
        auto session = service->get_session(app, user_id, session_id);
        if (!session) throw velk::ValueError("Session not found: " + session_id);
        // The agent that spoke last in this conversation goes on with it.
        AgentPtr to_run = service->read_session(*session, [&](const Session& s) {
            // Walks back from the newest event. After "user", "root", "helper", "user" the run
            // goes to "helper"; an author no longer found under the runner's agent is passed over,
            // and with no match the runner's own agent starts.
            for (auto it = s.events.rbegin(); it != s.events.rend(); ++it) {
                if (it->author == "user") continue;
                if (auto found = agent->find_agent(it->author)) return found;
            }
            return agent;
        });
        auto ctx = std::make_shared<InvocationContext>();
        ctx->invocation_id = new_invocation_context_id();
        ctx->agent = to_run;
        ctx->session = session;
        ctx->session_service = service;
        // Copied here because the message is moved into the session event just below.
        ctx->user_content = message;
        ctx->run_config = run_config;
        // Has to precede the agent's run, which reads the conversation from the session. The event
        // is stored but not yielded, so the caller does not get its own message back.
        service->append_event(session, Event::make(ctx->invocation_id, "user", std::move(message)));
        auto events = to_run->run_async(ctx);
        while (true) {
            auto e = co_await events.next();
            if (!e) break;
            // The agent has stored these events already; the runner only passes them on.
            co_await out.yield(std::move(*e));
        }
    });
}

}  // namespace velk::adk
