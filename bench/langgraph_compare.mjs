// The same two-node graph on LangGraph.js: 100 super-steps per run, prints microseconds
// per super-step. Usage: node langgraph_compare.mjs <node_modules dir holding @langchain/langgraph>
import { createRequire } from "node:module";
import path from "node:path";

const modules = path.resolve(process.argv[2]);
const require = createRequire(path.join(modules, "noop.js"));
const { StateGraph, Annotation, END } = require("@langchain/langgraph");

const STEPS = 100;
const State = Annotation.Root({ count: Annotation({ reducer: (a, b) => a + b, default: () => 0 }) });
const app = new StateGraph(State)
  .addNode("a", async () => ({ count: 1 }))
  .addNode("b", async () => ({ count: 1 }))
  .addEdge("__start__", "a")
  .addEdge("a", "b")
  .addConditionalEdges("b", (s) => (s.count >= STEPS ? END : "a"))
  .compile();

const config = { recursionLimit: STEPS + 1 };
for (let i = 0; i < 20; i++) await app.invoke({ count: 0 }, config);  // warm-up
const runs = 200;
const t0 = process.hrtime.bigint();
for (let i = 0; i < runs; i++) {
  const out = await app.invoke({ count: 0 }, config);
  if (out.count !== STEPS) throw new Error("unexpected count " + out.count);
}
const ns = Number(process.hrtime.bigint() - t0);
console.log((ns / 1000 / (runs * STEPS)).toFixed(2));
