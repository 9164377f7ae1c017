// One agent turn with one function tool (model -> tool -> model -> answer) in the
// JavaScript ADK, against the scripted model server named by GOOGLE_GEMINI_BASE_URL.
// Usage: node adk_turn_compare.mjs <node_modules dir> <model> <warm-up s> <window s>
// Turns run back to back: after the warm-up, the turns of a fixed window are counted.
// Prints the microseconds per turn of the window.
import { createRequire } from "node:module";
import path from "node:path";
import { pathToFileURL } from "node:url";

const [modules, model, warmupArg, timedArg] = process.argv.slice(2);
const require = createRequire(path.join(modules, "noop.js"));
const adk = await import(pathToFileURL(require.resolve("@google/adk")).href);
const { LlmAgent, Runner, InMemorySessionService, FunctionTool } = adk;

const weather = new FunctionTool({
  name: "get_weather",
  description: "Weather of a city.",
  parameters: { type: "OBJECT", properties: { city: { type: "STRING" } }, required: ["city"] },
  execute: async (args) => ({ forecast: "sunny", city: args.city }),
});
const agent = new LlmAgent({
  name: "weather_agent",
  model,
  instruction: "Answer weather questions.",
  tools: [weather],
  generateContentConfig: { temperature: 0.2 },
});
const sessions = new InMemorySessionService();
const runner = new Runner({ appName: "bench", agent, sessionService: sessions });

let n = 0;
async function turn() {
  const session = await sessions.createSession({ appName: "bench", userId: "u", sessionId: `s${n++}` });
  let last = null;
  for await (const e of runner.runAsync({
    userId: "u",
    sessionId: session.id,
    newMessage: { role: "user", parts: [{ text: "Weather in Paris?" }] },
  })) last = e;
  const text = last?.content?.parts?.map((p) => p.text ?? "").join("");
  if (text !== "Sunny in Paris.") throw new Error(`unexpected answer: ${JSON.stringify(last)}`);
}

const seconds = (s) => BigInt(Math.round(Number(s) * 1e9));
const warmEnd = process.hrtime.bigint() + seconds(warmupArg);
while (process.hrtime.bigint() < warmEnd) await turn();
const start = process.hrtime.bigint();
const end = start + seconds(timedArg);
let turns = 0;
while (process.hrtime.bigint() < end) {
  await turn();
  turns++;
}
const us = Number(process.hrtime.bigint() - start) / 1000 / turns;
console.log(us.toFixed(1));
