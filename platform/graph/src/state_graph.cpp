/*
 * Builds graphs and runs them in super-steps. The builder collects nodes, edges and branches by
 * name, and `compile` resolves them on a copy. `Impl::execute` is the one run loop behind
 * `ainvoke`, `astream` and `astream_events`: it loads the thread's checkpoint, merges the input,
 * then repeats running the scheduled nodes, merging their updates, picking the next nodes and
 * saving. For the two streaming calls, `Impl::pump` spawns that loop as a child task and passes
 * its items to the consumer through a queue, which the run's sinks fill.
 */
#include "graph/state_graph.hpp"

#include "graph/gather.hpp"
#include "run_context.hpp"

#include "velk/encoding.hpp"
#include "velk/text.hpp"

#include <boost/asio/deferred.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <velk/trace_context.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>

namespace velk::graph {

namespace asio = boost::asio;
namespace json = boost::json;

// ---------------------------------------------------------------------------------------
// Schema and reducers

StateSchema& StateSchema::field(std::string key, Reducer reducer) {
    for (auto& f : fields_)
        if (f.key == key) {
            // Declaring a key again replaces its reducer and keeps its place among the fields.
            f.reducer = std::move(reducer);
            return *this;
        }
    fields_.push_back(Field{std::move(key), std::move(reducer)});
    return *this;
}

StateSchema& StateSchema::managed(std::string key, ManagedValue kind) {
    managed_.emplace_back(std::move(key), kind);
    return *this;
}

bool StateSchema::has(std::string_view key) const noexcept {
    for (const auto& f : fields_)
        if (f.key == key) return true;
    return false;
}

const Reducer* StateSchema::reducer(std::string_view key) const noexcept {
    for (const auto& f : fields_)
        if (f.key == key) return f.reducer ? &f.reducer : nullptr;
    // Null stands both for an undeclared key and for a declared one without a reducer; `has` tells
    // them apart.
    return nullptr;
}

void apply_update(const StateSchema& schema, State& state, const State& update) {
    for (const auto& [key, value] : update) {
        const StateSchema::Field* field = nullptr;
        for (const auto& f : schema.fields())
            if (f.key == key) field = &f;
        if (!field) continue;  // undeclared and managed keys are not written
        if (!field->reducer) {
            state.set(key, value);
            continue;
        }
        // On the first write of a key the reducer gets a JSON null as its current value, so it
        // must accept one. Otherwise the current value is moved out, which spares copying a long
        // message list, and the `set` below refills the same slot.
        Value* current = state.find(key);
        Value merged = field->reducer(current ? std::move(*current) : Value{json::value()}, value);
        state.set(key, std::move(merged));
    }
}

// ---------------------------------------------------------------------------------------
// Checkpointer

std::optional<Checkpoint> InMemorySaver::get(const std::string& thread_id) {
    std::lock_guard lock(mutex_);
    auto it = threads_.find(thread_id);
    if (it == threads_.end()) return std::nullopt;
    // The copy is made while the lock is still held, so the caller may move from the result
    // without touching the stored checkpoint.
    return it->second;
}

void InMemorySaver::put(const std::string& thread_id, Checkpoint checkpoint) {
    std::lock_guard lock(mutex_);
    // Only the latest checkpoint of a thread is kept; each put replaces the one before.
    threads_[thread_id] = std::move(checkpoint);
}

std::size_t InMemorySaver::size() const {
    std::lock_guard lock(mutex_);
    return threads_.size();
}

// ---------------------------------------------------------------------------------------
// Builder

namespace {

bool reserved(std::string_view name) { return name == END || name == START; }

}  // namespace

StateGraph::StateGraph(StateSchema schema) : schema_(std::move(schema)) {}

// The pointer stays valid only until a node is added, since `nodes_` may then reallocate.
StateGraph::NodeSpec* StateGraph::find(std::string_view name) {
    for (auto& n : nodes_)
        if (n.name == name) return &n;
    return nullptr;
}

StateGraph& StateGraph::add_node(std::string name, Node node) {
    if (reserved(name)) throw InvalidGraphError("Node `" + name + "` is reserved.");
    if (find(name)) throw InvalidGraphError("Node `" + name + "` already present.");
    if (!node) throw InvalidGraphError("Node `" + name + "` has no operation.");
    nodes_.push_back(NodeSpec{std::move(name), std::move(node), {}, std::nullopt});
    return *this;
}

StateGraph& StateGraph::add_edge(std::string from, std::string to) {
    if (from == END) throw InvalidGraphError("END cannot be a start node");
    if (to == START) throw InvalidGraphError("START cannot be an end node");
    // An edge from START is not stored as an edge: it sets the single entry point, so a later one
    // replaces an earlier one.
    if (from == START) return set_entry_point(std::move(to));
    // Node names are not looked up until `compile`, so edges may be added before the nodes they
    // join.
    pending_edges_.emplace_back(std::move(from), std::move(to));
    return *this;
}

StateGraph& StateGraph::add_conditional_edges(std::string source, Router router,
                                              std::map<std::string, std::string> path_map) {
    if (!router) throw InvalidGraphError("Branch of `" + source + "` has no router.");
    pending_branches_.emplace_back(std::move(source), Branch{std::move(router), std::move(path_map)});
    return *this;
}

StateGraph& StateGraph::set_entry_point(std::string name) {
    entry_ = std::move(name);
    return *this;
}

std::shared_ptr<CompiledStateGraph> StateGraph::compile(Checkpointer checkpointer) const {
    // Edges are resolved into the node specs of a copy, so the builder stays unchanged and can be
    // extended and compiled again.
    StateGraph g = *this;
    if (g.entry_.empty())
        throw InvalidGraphError("Graph must have an entrypoint: add at least one edge from START to another node");
    if (!g.find(g.entry_)) throw InvalidGraphError("Found edge ending at unknown node `" + g.entry_ + "`");
    for (auto& [from, to] : g.pending_edges_) {
        auto* n = g.find(from);
        if (!n) throw InvalidGraphError("Found edge starting at unknown node '" + from + "'");
        if (to != END && !g.find(to)) throw InvalidGraphError("Found edge ending at unknown node `" + to + "`");
        // Plain edges keep the order in which they were added, which later fixes the schedule
        // order and with it the merge order of the next step.
        n->edges.push_back(to);
    }
    for (auto& [source, branch] : g.pending_branches_) {
        auto* n = g.find(source);
        if (!n) throw InvalidGraphError("Found edge starting at unknown node '" + source + "'");
        for (const auto& [key, target] : branch.path_map)
            if (target != END && !g.find(target))
                throw InvalidGraphError("Found edge ending at unknown node `" + target + "`");
        // A node holds at most one branch, while it may have several plain edges besides it.
        if (n->branch) throw InvalidGraphError("Node `" + source + "` already has a conditional edge.");
        n->branch = branch;
    }
    g.pending_edges_.clear();
    g.pending_branches_.clear();
    // The constructor is private, so `std::make_shared` could not call it. Shared ownership is
    // required because the run methods call `shared_from_this`.
    return std::shared_ptr<CompiledStateGraph>(new CompiledStateGraph(std::move(g), std::move(checkpointer)));
}

// ---------------------------------------------------------------------------------------
// Running

struct CompiledStateGraph::Impl {
    /// Where a run's stream items go; each member null when that mode is not asked for.
    struct Sinks {
        std::function<void(StreamPart)> parts;
        bool values = false;
        bool updates = false;
    };

    static std::string thread_id_of(const BaseCheckpointSaver& saver, const RunnableConfig& config) {
        const auto& key = saver.thread_id_key();
        auto it = config.configurable.find(key);
        if (it == config.configurable.end() || it->value().is_null())
            throw velk::ValueError("Checkpointer requires one or more of the following 'configurable' keys: " + key);
        if (it->value().is_string()) return std::string(it->value().get_string());
        return velk::py_str(it->value());
    }

    static std::string recursion_text(int limit) {
        return "Recursion limit of " + std::to_string(limit) +
               " reached without hitting a stop condition. You can increase the limit by setting the "
               "`recursion_limit` config key.";
    }

    static void add_managed(const StateSchema& schema, State& s, int remaining) {
        for (const auto& [key, kind] : schema.managed_fields()) {
            // With a limit of 25, the first step sees 25 steps left and the step after 24 finished
            // ones sees 1, which is also when `IsLastStep` turns true.
            if (kind == ManagedValue::IsLastStep) s.set(key, json::value(remaining == 1));
            else s.set(key, json::value(static_cast<std::int64_t>(remaining)));
        }
    }

    // END adds nothing, so a step whose targets are all END leaves the list empty and the run
    // stops. Dropping repeats makes two nodes that both lead to the same successor run it once in
    // the next step.
    static void push_unique(std::vector<std::string>& next, const std::string& name) {
        if (name == END) return;
        for (const auto& n : next)
            if (n == name) return;
        next.push_back(name);
    }

    static StreamEvent chain_event(const char* what, const std::string& name, const std::string& run_id,
                                   const std::string& parent, int step) {
        StreamEvent e;
        e.event = what;
        e.name = name;
        e.run_id = run_id;
        // An empty parent marks the event of the graph run itself, which carries neither parent
        // ids nor node metadata.
        if (!parent.empty()) e.parent_ids.push_back(parent);
        if (!parent.empty()) {
            e.metadata["langgraph_node"] = name;
            e.metadata["langgraph_step"] = step;
        }
        return e;
    }

    /// One run from input (or the thread's interrupted step) to the end.
    static asio::awaitable<State> execute(std::shared_ptr<const CompiledStateGraph> self, std::optional<State> input,
                                          RunnableConfig config, Sinks sinks,
                                          std::shared_ptr<detail::RunContext> ctx) {
        const StateGraph& g = self->graph_;
        const StateSchema& schema = g.schema_;
        auto ex = co_await asio::this_coro::executor;
        velk::trace::Key trace_key = &(co_await velk::trace::this_coro_key());
        if (!ctx) ctx = std::make_shared<detail::RunContext>();
        ctx->executor = ex;
        // Writers and `emit_event` compare their own thread with this one to choose between a
        // direct call and a post.
        ctx->loop_thread = std::this_thread::get_id();
        if (!ctx->event_sink && config.run && config.run->event_sink && !config.run->ended.load()) {
            // A graph run inside a node of another run reports its events to that run too.
            auto parent = config.run;
            ctx->event_sink = [parent](StreamEvent e) {
                if (!parent->ended.load() && parent->event_sink) parent->event_sink(std::move(e));
            };
        }
        // The flag is set on every way out, including a thrown error or a cancellation, so that
        // copies of the configuration still held elsewhere stop writing.
        struct EndGuard {
            std::shared_ptr<detail::RunContext> c;
            ~EndGuard() { c->ended.store(true); }
        } guard{ctx};
        // Must come after the parent lookup above, which still needs the caller's context in
        // `config.run`; set earlier, the run would take its own context for its parent.
        config.run = ctx;

        const std::string run_id = ctx->event_sink ? velk::uuid4() : std::string();
        const bool events = static_cast<bool>(ctx->event_sink);
        auto emit = [&](StreamEvent e) {
            if (ctx->event_sink) ctx->event_sink(std::move(e));
        };
        const std::string graph_name = config.run_name.value_or("LangGraph");
        if (events) emit(chain_event("on_chain_start", graph_name, run_id, "", 0));

        std::optional<std::string> thread_id;
        State state;
        std::vector<std::string> next;
        int thread_step = 0;
        if (self->checkpointer_) {
            // With a checkpointer the thread id is mandatory, and a missing one raises before any
            // node runs.
            thread_id = thread_id_of(*self->checkpointer_, config);
            if (auto saved = self->checkpointer_->get(*thread_id)) {
                state = std::move(saved->values);
                // Matters only when no input is given: the run then continues with the nodes saved
                // here. If there is no saved step either, the loop below is skipped and the state
                // is returned as it is.
                next = std::move(saved->next);
                thread_step = saved->step;
            }
        }
        // Captures by reference, so each call stores the values of that moment; `state`, `next`
        // and `thread_step` must all be up to date before it is called.
        auto save = [&] {
            if (thread_id) self->checkpointer_->put(*thread_id, Checkpoint{state, next, thread_step});
        };
        auto emit_values = [&] {
            if (sinks.values && sinks.parts) sinks.parts(StreamPart{"values", state});
        };

        if (input) {
            // Input is merged over the saved state through the reducers, so a key whose reducer
            // appends grows from run to run, while one without a reducer is overwritten.
            apply_update(schema, state, *input);
            // New input starts again at the entry point and discards any interrupted step of the
            // thread. Saving before the first step lets a run that fails there be resumed without
            // giving the input again.
            next.assign(1, g.entry_);
            save();
            emit_values();
        }

        const int limit = config.recursion_limit;
        int steps = 0;
        while (!next.empty()) {
            // Tested only while nodes are still waiting, so a graph that ends in exactly `limit`
            // steps succeeds. With a limit of 2, a to b to END finishes, while a to b to c raises
            // before c runs. The last checkpoint then names c, and a resumed run starts with a
            // fresh budget.
            if (steps >= limit) throw GraphRecursionError(recursion_text(limit));
            const int remaining = limit - steps;
            const State* view = &state;
            State managed_view;
            if (schema.has_managed()) {
                // Managed values go into a copy, which keeps them out of `state` and so out of
                // checkpoints, streamed values and the final result.
                managed_view = state;
                add_managed(schema, managed_view, remaining);
                view = &managed_view;
            }

            std::vector<const StateGraph::NodeSpec*> tasks;
            for (const auto& name : next) {
                // `find` has no const overload; the cast only allows the lookup and nothing is
                // changed through it.
                auto* spec = const_cast<StateGraph&>(g).find(name);
                // `compile` has checked the graph's own edges, but a checkpoint can name a node
                // that this graph does not have.
                if (!spec) throw InvalidGraphError("Found edge ending at unknown node `" + name + "`");
                tasks.push_back(spec);
            }
            std::vector<std::function<asio::awaitable<NodeResult>()>> ops;
            ops.reserve(tasks.size());
            for (auto* spec : tasks) {
                // `thread_step` is raised only after the step, hence the plus one: the first step
                // of a new thread is reported as 1.
                if (events) emit(chain_event("on_chain_start", spec->name, velk::uuid4(), run_id, thread_step + 1));
                // The operation refers to `view` and `config` in this coroutine's frame. That
                // holds because `gather` returns only after every operation has ended.
                ops.push_back([spec, view, &config]() { return spec->fn(*view, config); });
            }
            // No update is merged until all nodes of the step have finished, so they all read the
            // same state. If one fails, nothing of the step is merged and the checkpoint still
            // names it; resuming runs all its nodes again, also those that had finished.
            std::vector<NodeResult> results = co_await gather<NodeResult>(std::move(ops));

            std::vector<std::optional<std::string>> gotos(tasks.size());
            for (std::size_t i = 0; i < tasks.size(); ++i) {
                const State* update = nullptr;
                if (auto* s = std::get_if<State>(&results[i])) {
                    update = s;
                } else {
                    auto& cmd = std::get<Command>(results[i]);
                    update = &cmd.update;
                    gotos[i] = cmd.goto_node;
                }
                // Updates are merged in schedule order, not in the order of finishing. When two
                // nodes write a key that has no reducer, the later one in `next` wins.
                apply_update(schema, state, *update);
                // The part carries the node's update as returned, including keys the schema does
                // not declare and `apply_update` has skipped.
                if (sinks.updates && sinks.parts) sinks.parts(StreamPart{"updates", NodeUpdate{tasks[i]->name, *update}});
                if (events) emit(chain_event("on_chain_end", tasks[i]->name, velk::uuid4(), run_id, thread_step + 1));
            }

            // Routers see the merged state with this step's managed values.
            State route_view;
            const State* rv = &state;
            if (schema.has_managed()) {
                // `managed_view` was copied before the merge, so a new copy is needed for routers
                // to see this step's updates.
                route_view = state;
                add_managed(schema, route_view, remaining);
                rv = &route_view;
            }
            std::vector<std::string> following;
            for (std::size_t i = 0; i < tasks.size(); ++i) {
                const auto* spec = tasks[i];
                // A command's target replaces both the branch and the plain edges of its node for
                // this step. Going to END ends only this node's path; the targets of the other
                // nodes still run.
                if (gotos[i]) {
                    if (*gotos[i] != END && !const_cast<StateGraph&>(g).find(*gotos[i]))
                        throw InvalidGraphError("Command of `" + spec->name + "` goes to unknown node `" + *gotos[i] + "`");
                    push_unique(following, *gotos[i]);
                    continue;
                }
                if (spec->branch) {
                    std::string key;
                    {
                        // The inner braces limit the bridge to the synchronous router call, so it
                        // is gone before the coroutine can suspend again.
                        velk::trace::SyncBridge bridge(trace_key);
                        key = spec->branch->router(*rv);
                    }
                    std::string target = key;
                    if (!spec->branch->path_map.empty()) {
                        // With a map of "more" to "tools" and "done" to END, a router result of
                        // "more" schedules "tools". Targets were checked by `compile`, so only the
                        // key can be unknown here.
                        auto it = spec->branch->path_map.find(key);
                        if (it == spec->branch->path_map.end())
                            throw InvalidGraphError("Branch of `" + spec->name + "` returned `" + key +
                                                    "`, which is not in its path map");
                        target = it->second;
                    } else if (target != END && !const_cast<StateGraph&>(g).find(target)) {
                        // Without a path map the possible targets are not known in advance, so the
                        // name is checked when the router returns it.
                        throw InvalidGraphError("Branch of `" + spec->name + "` returned unknown node `" + target + "`");
                    }
                    push_unique(following, target);
                }
                // Plain edges are followed in addition to the branch, not instead of it.
                for (const auto& to : spec->edges) push_unique(following, to);
            }
            // These assignments come before `save`, so the checkpoint names the step still to run.
            // `steps` counts this run against the budget, while `thread_step` goes on from the
            // saved count: after 3 saved steps a new run starts with 0 and 3.
            next = std::move(following);
            ++steps;
            ++thread_step;
            save();
            emit_values();
        }
        // Reached only on a normal end; an error or a cancellation leaves without this event.
        if (events) emit(chain_event("on_chain_end", graph_name, run_id, "", 0));
        co_return state;
    }

    /// Feeds a run's items to a stream's consumer: the run is a child task, so items that
    /// nodes write while they run reach the consumer at once.
    template <class Item>
    struct Pump {
        // The timer never expires in practice. Cancelling it is the signal that an item has
        // arrived or the run has ended.
        explicit Pump(const asio::any_io_executor& ex) : wake(ex, asio::steady_timer::time_point::max()) {}
        std::deque<Item> items;
        asio::steady_timer wake;
        // Lives here: the run's completion handler holds this state.
        asio::cancellation_signal stop;
        std::exception_ptr error;
        bool done = false;
        void push(Item item) {
            items.push_back(std::move(item));
            // Cancelling wakes only a wait already in progress and leaves no trace otherwise, so
            // the consumer must look at `items` and `done` before it waits.
            wake.cancel();
        }
    };

    template <class Item, class Start>
    static asio::awaitable<void> pump(typename AsyncStream<Item>::Writer out, Start start) {
        auto ex = co_await asio::this_coro::executor;
        auto p = std::make_shared<Pump<Item>>(ex);
        velk::trace::Key key = &(co_await velk::trace::this_coro_key());
        asio::awaitable<void> run = velk::trace::carry_if(velk::trace::current(key), start(p));
        // The completion handler shares ownership of the pump state, so the queue, the timer and
        // the cancellation signal last until the run has ended.
        asio::co_spawn(ex, std::move(run), asio::bind_cancellation_slot(p->stop.slot(), [p](std::exception_ptr e) {
                           p->done = true;
                           p->error = std::move(e);
                           p->wake.cancel();
                       }));
        std::exception_ptr failure;
        try {
            while (true) {
                // The queue is emptied before `done` is tested, so items written just before the
                // end, or before an error, still reach the consumer. It is tested again after each
                // yield because the run may add items meanwhile.
                while (!p->items.empty()) {
                    Item item = std::move(p->items.front());
                    p->items.pop_front();
                    co_await out.yield(std::move(item));
                }
                if (p->done) break;
                // A cancelled wait is the normal wake-up here, so its error code says nothing.
                // Whether the caller was cancelled is read from the cancellation state instead.
                auto [ec] = co_await p->wake.async_wait(asio::as_tuple(asio::deferred));
                (void)ec;
                auto cs = co_await asio::this_coro::cancellation_state;
                if (cs.cancelled() != asio::cancellation_type::none)
                    throw boost::system::system_error(asio::error::operation_aborted);
            }
        } catch (...) {
            // Kept for later because `co_await` is not allowed inside a catch handler, and the
            // cleanup below has to wait.
            failure = std::current_exception();
        }
        if (failure) {
            // The consumer left (or we were cancelled): stop the run and wait for its cleanup.
            if (!p->done) {
                // Without the reset and the switched-off throwing, a cancellation already pending
                // would break off the wait below and leave the run behind.
                co_await asio::this_coro::reset_cancellation_state();
                co_await asio::this_coro::throw_if_cancelled(false);
                p->stop.emit(asio::cancellation_type::terminal);
                // A loop, because a node that still writes while it shuts down also wakes the
                // timer. Such items stay in the queue and are not delivered.
                while (!p->done) {
                    auto [ec] = co_await p->wake.async_wait(asio::as_tuple(asio::deferred));
                    (void)ec;
                }
            }
            // The first failure is what the caller sees; an error the run raises while being
            // stopped is not reported.
            std::rethrow_exception(failure);
        }
        if (p->error) std::rethrow_exception(p->error);
    }
};

asio::awaitable<State> CompiledStateGraph::ainvoke(std::optional<State> input, RunnableConfig config) const {
    // Not a coroutine itself: the graph is held from the call on, so the awaitable may
    // outlive the caller's pointer.
    return Impl::execute(shared_from_this(), std::move(input), std::move(config), Impl::Sinks{}, nullptr);
}

AsyncStream<StreamPart> CompiledStateGraph::astream(std::optional<State> input, RunnableConfig config,
                                                    std::vector<std::string> stream_mode) const {
    // Modes are checked in the call itself, so an unknown one raises before a stream exists.
    // Naming a mode twice has no further effect.
    bool values = false, updates = false, custom = false;
    for (const auto& m : stream_mode) {
        if (m == "values") values = true;
        else if (m == "updates") updates = true;
        else if (m == "custom") custom = true;
        else throw velk::ValueError("Unknown stream mode: " + m);
    }
    auto self = shared_from_this();
    return AsyncStream<StreamPart>([self, input = std::move(input), config = std::move(config), values, updates,
                                    custom](AsyncStream<StreamPart>::Writer out) mutable -> asio::awaitable<void> {
        // Capturing by reference works because `pump` is awaited in this same coroutine, whose
        // frame holds the captured values. `input` and `config` are moved out, so `start` may be
        // called only once.
        auto start = [&](std::shared_ptr<Impl::Pump<StreamPart>> p) {
            Impl::Sinks sinks;
            // Nodes may keep a writer, and with it the context and its sinks, after the run. The
            // weak pointer keeps such a writer from holding the queue alive.
            std::weak_ptr<Impl::Pump<StreamPart>> wp = p;
            sinks.parts = [wp](StreamPart part) {
                if (auto q = wp.lock()) q->push(std::move(part));
            };
            sinks.values = values;
            sinks.updates = updates;
            auto ctx = std::make_shared<detail::RunContext>();
            // Left null when "custom" is not asked for, in which case stream writers drop their
            // items.
            if (custom)
                ctx->custom_sink = [wp](json::value item) {
                    if (auto q = wp.lock()) q->push(StreamPart{"custom", std::move(item)});
                };
            // Everything is passed as a parameter rather than captured: parameters are stored in
            // the coroutine's frame, while the lambda object is gone once `start` returns, before
            // the body begins to run.
            auto body = [](std::shared_ptr<const CompiledStateGraph> g, std::optional<State> in, RunnableConfig c,
                           Impl::Sinks s, std::shared_ptr<detail::RunContext> x) -> asio::awaitable<void> {
                State st = co_await Impl::execute(std::move(g), std::move(in), std::move(c), std::move(s), std::move(x));
                (void)st;
            };
            return body(self, std::move(input), std::move(config), std::move(sinks), std::move(ctx));
        };
        co_await Impl::pump<StreamPart>(std::move(out), start);
    });
}

AsyncStream<StreamEvent> CompiledStateGraph::astream_events(std::optional<State> input, RunnableConfig config,
                                                            std::string version) const {
    if (version != "v2") throw velk::NotImplementedError("Only version=\"v2\" of astream_events is supported");
    auto self = shared_from_this();
    return AsyncStream<StreamEvent>([self, input = std::move(input), config = std::move(config)](
                                        AsyncStream<StreamEvent>::Writer out) mutable -> asio::awaitable<void> {
        auto start = [&](std::shared_ptr<Impl::Pump<StreamEvent>> p) {
            std::weak_ptr<Impl::Pump<StreamEvent>> wp = p;
            auto ctx = std::make_shared<detail::RunContext>();
            // As the context already has an event sink, `execute` does not link it to an enclosing
            // run; the events go to this stream's consumer alone.
            ctx->event_sink = [wp](StreamEvent e) {
                if (auto q = wp.lock()) q->push(std::move(e));
            };
            auto body = [](std::shared_ptr<const CompiledStateGraph> g, std::optional<State> in, RunnableConfig c,
                           std::shared_ptr<detail::RunContext> x) -> asio::awaitable<void> {
                State st = co_await Impl::execute(std::move(g), std::move(in), std::move(c), Impl::Sinks{}, std::move(x));
                (void)st;
            };
            return body(self, std::move(input), std::move(config), std::move(ctx));
        };
        co_await Impl::pump<StreamEvent>(std::move(out), start);
    });
}

State CompiledStateGraph::get_state(const RunnableConfig& config) const {
    // Without a checkpointer the configuration is not looked at; with one, a missing thread id
    // raises as it does for a run.
    if (!checkpointer_) return {};
    auto saved = checkpointer_->get(Impl::thread_id_of(*checkpointer_, config));
    // After an interrupted run these are the values from before the unfinished step, since
    // checkpoints are written only for the input and after whole steps.
    return saved ? std::move(saved->values) : State{};
}

}  // namespace velk::graph
