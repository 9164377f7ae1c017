// An A2A agent built on the official JavaScript SDK, for interop tests of our client.
// Listens on 127.0.0.1, port 0; prints the port on stdout once it listens.
// The first text of the user's message picks the scenario.
import express from "express";
import { randomUUID } from "node:crypto";
import {
  A2AExpressApp,
  DefaultRequestHandler,
  InMemoryTaskStore,
} from "@a2a-js/sdk/server";

const card = {
  name: "Interop Peer",
  description: "Scripted agent of the interop tests",
  url: "http://127.0.0.1:0/",
  version: "1.0.0",
  protocolVersion: "0.2.5",
  capabilities: { streaming: true, pushNotifications: false, stateTransitionHistory: false },
  defaultInputModes: ["text/plain"],
  defaultOutputModes: ["text/plain"],
  skills: [{ id: "echo", name: "Echo", description: "Scripted answers", tags: ["test"], examples: ["tools"] }],
  supportsAuthenticatedExtendedCard: false,
};

let lastRequest = null;

const agentMessage = (taskId, contextId, parts, metadata) => {
  const m = { kind: "message", role: "agent", messageId: randomUUID(), parts, taskId, contextId };
  if (metadata !== undefined) m.metadata = metadata;
  return m;
};

const status = (taskId, contextId, state, final, parts, metadata) => {
  const s = { state, timestamp: new Date().toISOString() };
  if (parts !== null) s.message = agentMessage(taskId, contextId, parts, metadata);
  return { kind: "status-update", taskId, contextId, status: s, final };
};

const artifactUpdate = (taskId, contextId, artifact, append, lastChunk) => {
  const e = { kind: "artifact-update", taskId, contextId, artifact, append };
  if (lastChunk !== undefined) e.lastChunk = lastChunk;
  return e;
};

const text = (t) => ({ kind: "text", text: t });
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

class ScriptedExecutor {
  cancelTask = async () => {};

  async execute(ctx, bus) {
    const { taskId, contextId, userMessage } = ctx;
    const first = (userMessage.parts.find((p) => p.kind === "text") || { text: "" }).text;
    const publishTask = () => {
      if (!ctx.task) {
        bus.publish({ kind: "task", id: taskId, contextId, status: { state: "submitted" }, history: [userMessage], artifacts: [] });
      }
    };

    switch (first) {
      case "tools": {
        publishTask();
        bus.publish(status(taskId, contextId, "working", false, [text("")], {
          tool_info: { tool_calls: [{ name: "search", args: { q: "answer" } }, { name: "calc", args: {} }], status: "running" },
        }));
        bus.publish(status(taskId, contextId, "working", false, [text("")], {
          tool_info: { name: "search", output: "found it", status: "finished" },
          kind: "agent_step",
          status: "finished",
          time: 1.5,
        }));
        const pieces = ["The ", "answer ", "is ", "42"];
        pieces.forEach((p, i) => {
          bus.publish(artifactUpdate(taskId, contextId,
            { artifactId: "stream-1", name: "streaming_response", parts: [text(p)] },
            i > 0, i === pieces.length - 1));
        });
        bus.publish(artifactUpdate(taskId, contextId,
          { artifactId: "final-1", name: "final_response", parts: [text("The answer is 42")] }, false, true));
        bus.publish(status(taskId, contextId, "completed", true, [text("Task completed successfully.")]));
        break;
      }
      case "fail": {
        publishTask();
        bus.publish(status(taskId, contextId, "working", false, [text("Working on it")]));
        await pause(20);
        bus.publish(status(taskId, contextId, "failed", true, null));
        break;
      }
      case "task": {
        bus.publish({
          kind: "task", id: taskId, contextId,
          status: { state: "completed", message: agentMessage(taskId, contextId, [text("status text")]) },
          history: [userMessage],
          artifacts: [
            { artifactId: "t-art-1", name: "summary", description: "the summary", parts: [text("Whole task answer")] },
            { artifactId: "t-art-2", name: "image", parts: [{ kind: "file", file: { uri: "https://example.com/a.png", mimeType: "image/png" } }] },
          ],
        });
        break;
      }
      case "message": {
        bus.publish(agentMessage(undefined, contextId, [text("Hello"), { kind: "data", data: { x: 1 } }, text("world")]));
        break;
      }
      case "file": {
        publishTask();
        bus.publish(artifactUpdate(taskId, contextId,
          { artifactId: "f-1", name: "report", parts: [{ kind: "file", file: { bytes: "SGVsbG8gd29ybGQh", name: "report.pdf", mimeType: "application/pdf" } }] },
          false, true));
        bus.publish(artifactUpdate(taskId, contextId,
          { artifactId: "f-2", name: "link", parts: [{ kind: "file", file: { uri: "https://example.com/r.csv" } }] },
          false, true));
        bus.publish(status(taskId, contextId, "completed", true, []));
        break;
      }
      case "echo": {
        publishTask();
        const seen = {
          metadata: lastRequest?.params?.metadata ?? null,
          taskId: userMessage.taskId ?? null,
          contextId: userMessage.contextId ?? null,
          text: first,
        };
        bus.publish(status(taskId, contextId, "completed", true, [text(JSON.stringify(seen))]));
        break;
      }
      case "cut": {
        // Texts sliced inside an emoji: each lone surrogate goes on the wire as "\ud83d".
        publishTask();
        bus.publish(status(taskId, contextId, "working", false, [text("thinking \u{1F600}".slice(0, -1))]));
        bus.publish(artifactUpdate(taskId, contextId,
          { artifactId: "cut-1", name: "final_response", parts: [text("answer \u{1F600}".slice(0, -1))] }, false, true));
        bus.publish(status(taskId, contextId, "completed", true, [text("done")]));
        break;
      }
      case "throw":
        throw new Error("executor exploded");
      default: {
        bus.publish(agentMessage(undefined, contextId, [text(`unknown scenario: ${first}`)]));
      }
    }
    bus.finished();
  }
}

const handler = new DefaultRequestHandler(card, new InMemoryTaskStore(), new ScriptedExecutor());
const record = (req, _res, next) => {
  if (req.method === "POST") lastRequest = req.body;
  next();
};
const app = new A2AExpressApp(handler).setupRoutes(express(), "", [record]);

const server = app.listen(0, "127.0.0.1", () => {
  const { port } = server.address();
  card.url = `http://127.0.0.1:${port}/`;
  process.stdout.write(`${port}\n`);
});

// End with the parent: a closed stdin means the test is gone.
process.stdin.on("end", () => process.exit(0));
process.stdin.resume();
process.on("SIGTERM", () => process.exit(0));
