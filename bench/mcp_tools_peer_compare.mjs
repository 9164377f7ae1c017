// The official TypeScript SDK's client with its own server under the load of
// bench/mcp_tools_bench.cpp: one tools/call of "echo" per session (connect, initialize,
// call, close), one session after another.
//   node bench/mcp_tools_peer_compare.mjs stdio <seconds> <warm-up seconds>
//   node bench/mcp_tools_peer_compare.mjs streamable-http <seconds> <warm-up seconds> <url>
// Prints {"transport": ..., "calls_per_second": ...}.
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const serverScript = path.join(here, '..', 'tests', 'interop', 'mcp_sdk_server.mjs');
const [mode = 'stdio', secondsArg = '3', warmArg = '1', url] = process.argv.slice(2);
const seconds = Number(secondsArg);
const warm = Number(warmArg);

function transport() {
  if (mode === 'stdio') return new StdioClientTransport({ command: process.execPath, args: [serverScript, 'stdio'] });
  return new StreamableHTTPClientTransport(new URL(url));
}

async function oneCall() {
  const client = new Client({ name: 'bench', version: '1.0.0' });
  const t = transport();
  await client.connect(t);
  const r = await client.callTool({ name: 'echo', arguments: { text: 'hello from the benchmark' } });
  if (r.content[0].text !== 'hello from the benchmark') throw new Error('wrong answer');
  if (mode !== 'stdio') await t.terminateSession();
  await client.close();
}

async function run(limitSeconds) {
  let calls = 0;
  const start = process.hrtime.bigint();
  const limit = BigInt(Math.round(limitSeconds * 1e9));
  while (process.hrtime.bigint() - start < limit) {
    await oneCall();
    calls++;
  }
  return calls / (Number(process.hrtime.bigint() - start) / 1e9);
}

await run(warm);
const rate = await run(seconds);
process.stdout.write(JSON.stringify({ transport: mode, calls_per_second: rate }) + '\n');
process.exit(0);
