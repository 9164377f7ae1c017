// The official TypeScript SDK's client with its own server under the load of
// bench/mcp_roundtrip_bench.cpp: tools/call of "echo", one after another, one session
// per transport. Prints {"stdio": calls/s, "sse": calls/s, "streamable-http": calls/s}.
//   node bench/mcp_peer_compare.mjs [seconds per transport, default 2]
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { SSEClientTransport } from '@modelcontextprotocol/sdk/client/sse.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const serverScript = path.join(here, '..', 'tests', 'interop', 'mcp_sdk_server.mjs');
const seconds = Number(process.argv[2] ?? 2);

function startHttpServer(mode) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [serverScript, mode], { stdio: ['ignore', 'pipe', 'inherit'] });
    let buf = '';
    child.stdout.on('data', (d) => {
      buf += d;
      const m = buf.match(/PORT (\d+)/);
      if (m) resolve({ child, port: Number(m[1]) });
    });
    child.on('exit', (code) => reject(new Error(`server exited ${code}`)));
  });
}

async function measure(transport) {
  const client = new Client({ name: 'bench', version: '1.0.0' });
  await client.connect(transport);
  const args = { name: 'echo', arguments: { text: 'hello from the benchmark' } };
  for (let i = 0; i < 200; i++) await client.callTool(args);  // warm-up
  let calls = 0;
  const start = process.hrtime.bigint();
  const limit = BigInt(Math.round(seconds * 1e9));
  while (process.hrtime.bigint() - start < limit) {
    await client.callTool(args);
    calls++;
  }
  const elapsed = Number(process.hrtime.bigint() - start) / 1e9;
  await client.close();
  return calls / elapsed;
}

const out = {};
out.stdio = await measure(new StdioClientTransport({ command: process.execPath, args: [serverScript, 'stdio'] }));
for (const mode of ['sse', 'streamable-http']) {
  const { child, port } = await startHttpServer(mode);
  try {
    const url = new URL(mode === 'sse' ? `http://127.0.0.1:${port}/sse` : `http://127.0.0.1:${port}/mcp`);
    out[mode] = await measure(mode === 'sse' ? new SSEClientTransport(url) : new StreamableHTTPClientTransport(url));
  } finally {
    child.kill('SIGTERM');
  }
}
process.stdout.write(JSON.stringify(out) + '\n');
process.exit(0);
