#pragma once
/// @file
/// @brief The body of the `velk_demo` program.

#include <ostream>

/// The A2A round trip: a ReAct agent with one tool (protocol facts) over an OpenAI invoker,
/// served with `to_a2a` on 127.0.0.1 (a free port), discovered by a client that streams a
/// question to it and prints the streamed progress (the tool call, its result, the answer)
/// and the final result to `out`.
///
/// The model is the scripted model server, started in this process, unless
/// OPENAI_API_KEY is set and OPENAI_BASE_URL is not: then the real provider answers.
/// Returns the process exit code (0 when the remote task completed).
int velk_demo_main(std::ostream& out);
