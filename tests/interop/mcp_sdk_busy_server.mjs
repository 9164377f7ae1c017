// An MCP server written with the official TypeScript SDK whose tools make the server talk
// back: a ping and an unsupported request during a call, and a ping outside any request
// (over HTTP, on the standalone stream).
//   node mcp_sdk_busy_server.mjs stdio
//   node mcp_sdk_busy_server.mjs streamable-http   (prints "PORT <n>" once listening)
import { z } from 'zod';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { EmptyResultSchema, CreateMessageResultSchema } from '@modelcontextprotocol/sdk/types.js';
import { serve } from '../support/mcp_sdk_serve.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function makeServer() {
  const server = new McpServer({ name: 'sdk-busy-server', version: '1.0.0' });
  let standalone = 'not yet';
  server.registerTool('echo', { inputSchema: { text: z.string() } },
    async ({ text }) => ({ content: [{ type: 'text', text }] }));
  server.registerTool('slow', { inputSchema: { ms: z.number().int() } }, async ({ ms }) => {
    await sleep(ms);
    return { content: [{ type: 'text', text: 'done' }] };
  });
  // Asks the client twice on the call's own stream before answering.
  server.registerTool('ask', {}, async (extra) => {
    await extra.sendRequest({ method: 'ping' }, EmptyResultSchema);
    let refused = 'accepted';
    try {
      await extra.sendRequest({ method: 'sampling/createMessage', params: { messages: [], maxTokens: 1 } },
        CreateMessageResultSchema);
    } catch (e) {
      refused = `refused ${e.code}`;
    }
    return { content: [{ type: 'text', text: `ping answered, sampling ${refused}` }] };
  });
  // Pings the client a moment later, outside any request: over HTTP that goes out on the
  // standalone GET stream.
  server.registerTool('ping-later', {}, async () => {
    setTimeout(() => {
      server.server.ping().then(() => { standalone = 'answered'; }, (e) => { standalone = `failed: ${e.message}`; });
    }, 50);
    return { content: [{ type: 'text', text: 'scheduled' }] };
  });
  server.registerTool('ping-outcome', {}, async () => ({ content: [{ type: 'text', text: standalone }] }));
  return server;
}

await serve(makeServer, process.argv[2] ?? 'stdio');
