// The official JavaScript SDK's client against an A2A server. Usage:
//   node a2a_server_js_client.mjs <base url> <scenario>
// Prints one JSON line with what the client saw (or {"error": ...}).
import { A2AClient } from "@a2a-js/sdk/client";
import { randomUUID } from "node:crypto";

const [base, scenario] = process.argv.slice(2);
const client = new A2AClient(base);
const message = (text, taskId) => {
  const m = { kind: "message", messageId: randomUUID(), role: "user", parts: [{ kind: "text", text }] };
  if (taskId) m.taskId = taskId;
  return m;
};
const collect = async (gen) => {
  const out = [];
  for await (const e of gen) out.push(e);
  return out;
};
// The trail of states and artifact updates that two servers are compared on.
const trail = (events) =>
  events.map((e) =>
    e.kind === "status-update"
      ? { kind: e.kind, state: e.status.state, final: e.final, text: e.status.message?.parts?.[0]?.text ?? null }
      : e.kind === "artifact-update"
        ? { kind: e.kind, name: e.artifact.name, append: e.append ?? false, lastChunk: e.lastChunk ?? false,
            parts: e.artifact.parts.map((p) => p.kind === "text" ? p.text : p.kind) }
        : { kind: e.kind });

async function main() {
  switch (scenario) {
    case "card":
      return { card: await client.getAgentCard() };
    case "send": {
      const r = await client.sendMessage({ message: message("hello") });
      const id = r.result?.id;
      const got = await client.getTask({ id, historyLength: 1 });
      const missing = await client.getTask({ id: "no-such-task" });
      return { send: r, get: got, missing };
    }
    case "stream":
      return { events: await collect(client.sendMessageStream({ message: message("hello") })) };
    case "trail":
      return { trail: trail(await collect(client.sendMessageStream({ message: message("hello") }))) };
    case "cancel": {
      const gen = client.sendMessageStream({ message: message("slow") });
      const first = (await gen.next()).value;
      const id = first.taskId ?? first.id;
      const cancelled = await client.cancelTask({ id });
      const rest = await collect(gen);
      const again = await client.cancelTask({ id });
      const later = await client.sendMessage({ message: message("more", id) });
      const resub = await collect(client.resubscribeTask({ id }));
      return { cancelled, rest: trail(rest), again, later, resub };
    }
    case "push":
      return { push: await client.getTaskPushNotificationConfig({ id: "x" }) };
    default:
      throw new Error(`unknown scenario ${scenario}`);
  }
}

main().then(
  (r) => console.log(JSON.stringify(r)),
  (e) => console.log(JSON.stringify({ error: String(e?.message ?? e) })),
);
