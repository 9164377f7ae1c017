// The official TypeScript SDK's client against a server, for the interop tests.
//   node mcp_sdk_client.mjs stdio <command> [args...]
//   node mcp_sdk_client.mjs sse|streamable-http <url>
// Prints one JSON object with what the server answered; exits 1 on any failure.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { SSEClientTransport } from '@modelcontextprotocol/sdk/client/sse.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const [mode, target, ...rest] = process.argv.slice(2);

function makeTransport() {
  if (mode === 'stdio') return new StdioClientTransport({ command: target, args: rest, stderr: 'inherit' });
  if (mode === 'sse') return new SSEClientTransport(new URL(target));
  return new StreamableHTTPClientTransport(new URL(target));
}

try {
  const client = new Client({ name: 'sdk-interop-client', version: '1.0.0' });
  const transport = makeTransport();
  await client.connect(transport);
  const out = {
    server: client.getServerVersion(),
    protocolVersion: transport.protocolVersion ?? null,
    sessionId: transport.sessionId ?? null,
  };
  out.ping = await client.ping();
  out.tools = (await client.listTools()).tools;
  out.echo = await client.callTool({ name: 'echo', arguments: { text: 'héllo "wörld"\nline two' } });
  out.add = await client.callTool({ name: 'add', arguments: { a: 40, b: 2 } });
  out.fail = await client.callTool({ name: 'fail', arguments: {} });
  out.media = await client.callTool({ name: 'media', arguments: {} });
  out.resources = (await client.listResources()).resources;
  out.templates = (await client.listResourceTemplates()).resourceTemplates;
  out.prompts = (await client.listPrompts()).prompts;
  try {
    await client.request({ method: 'no/such', params: {} }, (await import('zod')).z.any());
    out.unknown = 'answered';
  } catch (e) {
    out.unknown = { code: e.code, message: e.message };
  }
  if (mode === 'streamable-http') await transport.terminateSession();
  await client.close();
  process.stdout.write(JSON.stringify(out) + '\n');
  process.exit(0);
} catch (e) {
  process.stderr.write(`sdk client failed: ${e?.stack ?? e}\n`);
  process.exit(1);
}
