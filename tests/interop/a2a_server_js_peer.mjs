// An A2A server built with the official JavaScript SDK (its express application) whose
// executor publishes the same events as our LangGraph executor does for the default
// scripted agent (tool call with a tool artifact, two chunks, the final answer), or, with
// a "chunks:<n>" query, n chunks and a final answer at once, or, with "idle:<ms>", one
// chunk and then a wait of <ms> (ended early by cancelling the task) before the answer. Listens on 127.0.0.1 port 0
// (or argv[2]) and prints the port.
import express from "express";
import { randomUUID } from "node:crypto";
import { A2AExpressApp, DefaultRequestHandler, InMemoryTaskStore } from "@a2a-js/sdk/server";

const card = {
  name: "JS Peer",
  description: "Scripted agent on the JavaScript SDK",
  url: "http://127.0.0.1:0/",
  version: "1.0.0",
  protocolVersion: "0.2.5",
  capabilities: { streaming: true, pushNotifications: false },
  defaultInputModes: ["text/plain"],
  defaultOutputModes: ["text/plain"],
  skills: [{ id: "answer", name: "Answer", description: "Answers", tags: ["test"] }],
};

const now = () => new Date().toISOString();
const text = (t) => ({ kind: "text", text: t });
const msg = (taskId, contextId, t) => ({ kind: "message", role: "agent", messageId: randomUUID(), parts: [text(t)], taskId, contextId });
const status = (taskId, contextId, state, final, message) =>
  ({ kind: "status-update", taskId, contextId, status: { state, timestamp: now(), ...(message ? { message } : {}) }, final });

const idleWaits = new Map();

class Executor {
  cancelTask = async (taskId, bus) => { idleWaits.get(taskId)?.(); };
  async execute(ctx, bus) {
    const { taskId, contextId, userMessage } = ctx;
    const query = userMessage.parts.find((p) => p.kind === "text")?.text ?? "";
    const streamId = randomUUID();
    const piece = (t, append, lastChunk, name = "streaming_response") => ({
      kind: "artifact-update", taskId, contextId, append, lastChunk,
      artifact: { artifactId: streamId, name, description: "Streaming response from the agent.", parts: [text(t)] },
    });
    bus.publish(status(taskId, contextId, "submitted", false));
    bus.publish(status(taskId, contextId, "working", false));
    if (query.startsWith("chunks:")) {
      const n = Number(query.slice(7));
      for (let i = 0; i < n; i++) bus.publish(piece(`c${i} `, i > 0, false));
      bus.publish(piece("done", n > 0, true, n > 0 ? "streaming_response" : "final_response"));
    } else if (query.startsWith("idle:")) {
      const ms = Number(query.slice(5));
      bus.publish(piece("started", false, false));
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, ms);
        idleWaits.set(taskId, () => { clearTimeout(timer); resolve(); });
      });
      idleWaits.delete(taskId);
      bus.publish(piece("woke up", true, true));
    } else {
      bus.publish({ kind: "artifact-update", taskId, contextId,
        artifact: { artifactId: randomUUID(), name: "report.pdf",
          parts: [{ kind: "file", file: { bytes: "SGVsbG8gd29ybGQh", name: "report.pdf", mimeType: "application/pdf" } }] } });
      bus.publish(status(taskId, contextId, "working", false, msg(taskId, contextId, "Calling search")));
      bus.publish(piece("Hel", false, false));
      bus.publish(piece("lo", true, false));
      bus.publish(piece("Hello", true, true));
    }
    bus.publish(status(taskId, contextId, "completed", true, msg(taskId, contextId, "Task completed successfully.")));
    bus.finished();
  }
}

const handler = new DefaultRequestHandler(card, new InMemoryTaskStore(), new Executor());
const app = new A2AExpressApp(handler).setupRoutes(express());
const server = app.listen(Number(process.argv[2] ?? 0), "127.0.0.1", () => {
  const port = server.address().port;
  card.url = `http://127.0.0.1:${port}/`;
  console.log(port);
});
