// The official JavaScript SDK's client streams one message to an A2A server. Usage:
//   node js_stream_client.mjs <base url> <text>
// Prints one JSON line: {"card": <the card it resolved>, "events": [<each event>]}, or
// {"error": ...}.
import { A2AClient } from "@a2a-js/sdk/client";
import { randomUUID } from "node:crypto";

const [base, text] = process.argv.slice(2);

async function main() {
  const client = new A2AClient(base);
  const card = await client.getAgentCard();
  const events = [];
  const stream = client.sendMessageStream({
    message: { kind: "message", messageId: randomUUID(), role: "user", parts: [{ kind: "text", text }] },
  });
  for await (const e of stream) events.push(e);
  return { card, events };
}

main().then(
  (r) => console.log(JSON.stringify(r)),
  (e) => console.log(JSON.stringify({ error: String(e?.message ?? e) })),
);
