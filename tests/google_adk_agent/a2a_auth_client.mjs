// The official JavaScript SDK's client streaming one message to an A2A server. Usage:
//   node a2a_auth_client.mjs <base url> <text>
// Prints one JSON line: the status updates the client saw and the task as tasks/get gives it.
import { A2AClient } from "@a2a-js/sdk/client";
import { randomUUID } from "node:crypto";

const [base, text] = process.argv.slice(2);
try {
  const client = new A2AClient(base);
  const message = { kind: "message", messageId: randomUUID(), role: "user", parts: [{ kind: "text", text }] };
  const events = [];
  let taskId = null;
  for await (const e of client.sendMessageStream({ message })) {
    if (e.kind === "task") taskId = e.id;
    if (e.kind === "status-update") {
      taskId = e.taskId;
      events.push({ state: e.status.state, final: e.final, text: e.status.message?.parts?.[0]?.text ?? null });
    }
  }
  const task = taskId ? await client.getTask({ id: taskId }) : null;
  console.log(JSON.stringify({ events, task_state: task?.result?.status?.state ?? null }));
} catch (err) {
  console.log(JSON.stringify({ error: String(err) }));
}
