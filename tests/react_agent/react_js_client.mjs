// The official JavaScript SDK's client streaming one question to a served agent. Usage:
//   node react_js_client.mjs <base url> <question>
// Prints one JSON line: the card's name, the states seen, the artifacts (name, part kinds,
// text of text parts) and the final status text and metadata.
import { A2AClient } from "@a2a-js/sdk/client";
import { randomUUID } from "node:crypto";

const [base, question] = process.argv.slice(2);
const client = new A2AClient(base);

async function main() {
  const card = await client.getAgentCard();
  const message = { kind: "message", messageId: randomUUID(), role: "user", parts: [{ kind: "text", text: question }] };
  const states = [];
  const artifacts = {};
  let final = null;
  for await (const e of client.sendMessageStream({ message })) {
    if (e.kind === "status-update") {
      states.push(e.status.state);
      if (e.final) final = { state: e.status.state, text: e.status.message?.parts?.map((p) => p.text ?? "").join("") ?? null, metadata: e.metadata ?? e.status.message?.metadata ?? null };
    } else if (e.kind === "artifact-update") {
      const a = artifacts[e.artifact.artifactId] ?? { name: e.artifact.name, kinds: [], text: "" };
      for (const p of e.artifact.parts) {
        a.kinds.push(p.kind);
        if (p.kind === "text") a.text += p.text;
      }
      artifacts[e.artifact.artifactId] = a;
    }
  }
  return { card: card.name, states, artifacts: Object.values(artifacts), final };
}

main().then(
  (r) => console.log(JSON.stringify(r)),
  (e) => console.log(JSON.stringify({ error: String(e?.message ?? e) })),
);
