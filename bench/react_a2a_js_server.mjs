// The LangGraph.js side of the streamed-token benchmark: LangGraph.js's prebuilt ReAct agent
// (the same weather tool, a fake chat model that calls it and then answers with <words>
// tokens) behind an A2A server of the official JavaScript SDK, whose executor streams the
// graph's states and publishes what our LangGraph executor publishes: submitted, working,
// one status per tool call and per tool result, the answer as an artifact, completed.
// Usage: node react_a2a_js_server.mjs <node_modules dir holding @langchain/langgraph> [words=100]
// Listens on 127.0.0.1 port 0 and prints the port.
import express from "express";
import { createRequire } from "node:module";
import path from "node:path";
import { randomUUID } from "node:crypto";
import { A2AExpressApp, DefaultRequestHandler, InMemoryTaskStore } from "@a2a-js/sdk/server";

const modules = path.resolve(process.argv[2]);
const words = Number(process.argv[3] ?? 100);
const require = createRequire(path.join(modules, "noop.js"));
const { createReactAgent } = require("@langchain/langgraph/prebuilt");
const { FakeStreamingChatModel } = require("@langchain/core/utils/testing");
const { AIMessage, HumanMessage } = require("@langchain/core/messages");
const { tool } = require("@langchain/core/tools");
const { z } = require("zod");

const answer = words > 0 ? Array.from({ length: words }, (_, i) => `w${i} `).join("") : "It is sunny in Oslo.";

class TurnModel extends FakeStreamingChatModel {
  bindTools(tools) {
    const next = new TurnModel({ sleep: 0 });
    next.tools = tools;
    return next;
  }
  async _generate(messages) {
    const last = messages[messages.length - 1];
    const message = last._getType() === "tool"
      ? new AIMessage({ content: answer })
      : new AIMessage({ content: "", tool_calls: [{ id: "call_1", name: "weather", args: { city: "Oslo" } }] });
    return { generations: [{ text: "", message }] };
  }
}

const weather = tool(async ({ city }) => `Sunny in ${city}`, {
  name: "weather",
  description: "Weather of a city.",
  schema: z.object({ city: z.string() }),
});
const agent = createReactAgent({ llm: new TurnModel({ sleep: 0 }), tools: [weather], prompt: "Be brief." });

const card = {
  name: "weather_agent",
  description: "Weather of a city",
  url: "http://127.0.0.1:0/",
  version: "1.0.0",
  protocolVersion: "0.2.5",
  capabilities: { streaming: true, pushNotifications: false },
  defaultInputModes: ["text"],
  defaultOutputModes: ["text"],
  skills: [{ id: "weather", name: "Weather", description: "Weather", tags: ["weather"] }],
};

const now = () => new Date().toISOString();
const msg = (taskId, contextId, t) =>
  ({ kind: "message", role: "agent", messageId: randomUUID(), parts: [{ kind: "text", text: t }], taskId, contextId });
const status = (taskId, contextId, state, final, message) =>
  ({ kind: "status-update", taskId, contextId, status: { state, timestamp: now(), ...(message ? { message } : {}) }, final });

class Executor {
  cancelTask = async () => {};
  async execute(ctx, bus) {
    const { taskId, contextId, userMessage } = ctx;
    const query = userMessage.parts.filter((p) => p.kind === "text").map((p) => p.text).join("\n");
    bus.publish(status(taskId, contextId, "submitted", false));
    bus.publish(status(taskId, contextId, "working", false));
    let seen = 0;
    let final = null;
    const stream = await agent.stream({ messages: [new HumanMessage(query)] },
                                      { streamMode: "values", configurable: { thread_id: taskId } });
    for await (const state of stream) {
      const messages = state.messages;
      for (const m of messages.slice(seen)) {
        const type = m._getType();
        if (type === "ai" && m.tool_calls?.length) {
          bus.publish(status(taskId, contextId, "working", false,
                             msg(taskId, contextId, `Processing with tools: ${m.tool_calls.map((c) => c.name).join(", ")}`)));
        } else if (type === "tool") {
          bus.publish(status(taskId, contextId, "working", false, msg(taskId, contextId, String(m.content))));
        } else if (type === "ai") {
          final = String(m.content);
        }
      }
      seen = messages.length;
    }
    bus.publish({ kind: "artifact-update", taskId, contextId, append: false, lastChunk: true,
                  artifact: { artifactId: randomUUID(), name: "final_response", parts: [{ kind: "text", text: final ?? "" }] } });
    bus.publish(status(taskId, contextId, "completed", true, msg(taskId, contextId, "Task completed successfully.")));
    bus.finished();
  }
}

const handler = new DefaultRequestHandler(card, new InMemoryTaskStore(), new Executor());
const app = new A2AExpressApp(handler).setupRoutes(express());
const server = app.listen(0, "127.0.0.1", () => {
  const port = server.address().port;
  card.url = `http://127.0.0.1:${port}/`;
  console.log(port);
});
