// One ReAct turn (model -> tool -> model -> answer) on LangGraph.js's prebuilt ReAct agent
// with @langchain/core's fake chat model, in process; prints microseconds per turn.
// Usage: node react_compare.mjs <node_modules dir holding @langchain/langgraph>
import { createRequire } from "node:module";
import path from "node:path";

const modules = path.resolve(process.argv[2]);
const require = createRequire(path.join(modules, "noop.js"));
const { createReactAgent } = require("@langchain/langgraph/prebuilt");
const { FakeStreamingChatModel } = require("@langchain/core/utils/testing");
const { AIMessage, HumanMessage } = require("@langchain/core/messages");
const { tool } = require("@langchain/core/tools");
const { z } = require("zod");

// The fake model asks for the tool until it has seen a tool result, then answers: the
// same script as our side's fake model.
class TurnModel extends FakeStreamingChatModel {
  bindTools(tools) {
    const next = new TurnModel({ sleep: 0 });
    next.tools = tools;
    return next;
  }
  async _generate(messages) {
    const last = messages[messages.length - 1];
    const message = last._getType() === "tool"
      ? new AIMessage({ content: "It is sunny in Oslo." })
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

const turn = async () => {
  const out = await agent.invoke({ messages: [new HumanMessage("Weather in Oslo?")] });
  if (out.messages.length !== 4 || out.messages[3].content !== "It is sunny in Oslo.") throw new Error("unexpected turn");
};
for (let i = 0; i < 200; i++) await turn();  // warm-up
const runs = 2000;
const t0 = process.hrtime.bigint();
for (let i = 0; i < runs; i++) await turn();
const ns = Number(process.hrtime.bigint() - t0);
console.log((ns / 1000 / runs).toFixed(2));
