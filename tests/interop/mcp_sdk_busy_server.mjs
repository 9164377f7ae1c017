// An MCP server written with the official TypeScript SDK whose tools make the server talk
// back: a ping and an unsupported request during a call, and a ping outside any request
// (over HTTP, on the standalone stream).
//   node mcp_sdk_busy_server.mjs stdio
//   node mcp_sdk_busy_server.mjs streamable-http   (prints "PORT <n>" once listening)
import { randomUUID } from 'node:crypto';
import express from 'express';
import { z } from 'zod';
import { McpServer } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { EmptyResultSchema, CreateMessageResultSchema, isInitializeRequest } from '@modelcontextprotocol/sdk/types.js';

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

const mode = process.argv[2] ?? 'stdio';
if (mode === 'stdio') {
  await makeServer().connect(new StdioServerTransport());
} else {
  const app = express();
  app.use(express.json({ limit: '4mb' }));
  const transports = {};
  const handle = async (req, res) => {
    const sid = req.headers['mcp-session-id'];
    let transport = sid ? transports[sid] : undefined;
    if (!transport) {
      if (sid || req.method !== 'POST' || !isInitializeRequest(req.body)) {
        return res.status(sid ? 404 : 400).json({ jsonrpc: '2.0', error: { code: -32000, message: 'Bad Request: no valid session' }, id: null });
      }
      transport = new StreamableHTTPServerTransport({
        sessionIdGenerator: () => randomUUID(),
        onsessioninitialized: (id) => { transports[id] = transport; },
      });
      transport.onclose = () => { if (transport.sessionId) delete transports[transport.sessionId]; };
      await makeServer().connect(transport);
    }
    await transport.handleRequest(req, res, req.body);
  };
  app.post('/mcp', handle);
  app.get('/mcp', handle);
  app.delete('/mcp', handle);
  const listener = app.listen(0, '127.0.0.1', () => {
    console.log(`PORT ${listener.address().port}`);
  });
  process.on('SIGTERM', () => { listener.close(); process.exit(0); });
}
