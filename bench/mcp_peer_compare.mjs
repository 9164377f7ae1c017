// The official TypeScript SDK's client with its own server under the loads of
// bench/mcp_roundtrip_bench.cpp: tools/call of "echo", one after another, one session
// per transport; and sixteen callers on one session (stdio, streamable HTTP). Each run
// warms up for half a second, then counts calls in a fixed window. Prints
// {"stdio": calls/s, "sse": ..., "streamable-http": ..., "concurrent-stdio": ...,
//  "concurrent-streamable-http": ...}.
//   node bench/mcp_peer_compare.mjs [seconds per measurement, default 2]
// With MCP_BENCH_SERVER_CPUS and MCP_BENCH_TASKSET set, every server runs pinned to those
// CPUs (taskset), apart from this client.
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
const pinCpus = process.env.MCP_BENCH_SERVER_CPUS;
const taskset = process.env.MCP_BENCH_TASKSET;
// The command and arguments that run the SDK server in `mode`, pinned when asked.
function serverCommand(mode) {
  const args = [serverScript, mode];
  return pinCpus && taskset ? [taskset, ['-c', pinCpus, process.execPath, ...args]] : [process.execPath, args];
}

function startHttpServer(mode) {
  return new Promise((resolve, reject) => {
    const [command, args] = serverCommand(mode);
    const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'inherit'] });
    let buf = '';
    child.stdout.on('data', (d) => {
      buf += d;
      const m = buf.match(/PORT (\d+)/);
      if (m) resolve({ child, port: Number(m[1]) });
    });
    child.on('exit', (code) => reject(new Error(`server exited ${code}`)));
  });
}

// `callers` loops share one session; each calls again as soon as its answer is in.
async function measure(transport, callers = 1) {
  const client = new Client({ name: 'bench', version: '1.0.0' });
  await client.connect(transport);
  const run = async (ns) => {
    let calls = 0;
    const start = process.hrtime.bigint();
    const limit = BigInt(Math.round(ns));
    const loop = async (i) => {
      const args = { name: 'echo', arguments: { text: callers === 1 ? 'hello from the benchmark' : `hello from caller ${i}` } };
      while (process.hrtime.bigint() - start < limit) {
        await client.callTool(args);
        calls++;
      }
    };
    await Promise.all(Array.from({ length: callers }, (_, i) => loop(i)));
    return calls / (Number(process.hrtime.bigint() - start) / 1e9);
  };
  await run(0.5e9);  // warm-up
  const rate = await run(seconds * 1e9);
  await client.close();
  return rate;
}

const out = {};
const stdio = () => {
  const [command, args] = serverCommand('stdio');
  return new StdioClientTransport({ command, args });
};
out.stdio = await measure(stdio());
out['concurrent-stdio'] = await measure(stdio(), 16);
for (const mode of ['sse', 'streamable-http']) {
  const { child, port } = await startHttpServer(mode);
  try {
    const url = new URL(mode === 'sse' ? `http://127.0.0.1:${port}/sse` : `http://127.0.0.1:${port}/mcp`);
    out[mode] = await measure(mode === 'sse' ? new SSEClientTransport(url) : new StreamableHTTPClientTransport(url));
    if (mode === 'streamable-http') out['concurrent-streamable-http'] = await measure(new StreamableHTTPClientTransport(url), 16);
  } finally {
    child.kill('SIGTERM');
  }
}
process.stdout.write(JSON.stringify(out) + '\n');
process.exit(0);
