// Serves MCP servers made with the official TypeScript SDK over one transport, for the
// SDK peer servers of the interop tests and benchmarks.
//   stdio            one server on this process's stdin and stdout
//   sse              HTTP+SSE: GET /sse opens a session, POST /messages?sessionId= posts to it
//   streamable-http  POST/GET/DELETE /mcp, one server per session
// The HTTP modes listen on 127.0.0.1 on a free port and print "PORT <n>" once listening.
import { randomUUID } from 'node:crypto';
import express from 'express';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { SSEServerTransport } from '@modelcontextprotocol/sdk/server/sse.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { isInitializeRequest } from '@modelcontextprotocol/sdk/types.js';

// `makeServer` gives a fresh McpServer for each session. `transportOptions` are extra
// options of the streamable HTTP transport.
export async function serve(makeServer, mode, { transportOptions = {} } = {}) {
  if (mode === 'stdio') {
    await makeServer().connect(new StdioServerTransport());
    return;
  }
  const app = express();
  app.use(express.json({ limit: '4mb' }));
  const transports = {};
  if (mode === 'sse') {
    app.get('/sse', async (req, res) => {
      const transport = new SSEServerTransport('/messages', res);
      transports[transport.sessionId] = transport;
      res.on('close', () => delete transports[transport.sessionId]);
      await makeServer().connect(transport);
    });
    app.post('/messages', async (req, res) => {
      const transport = transports[req.query.sessionId];
      if (!transport) return res.status(404).send('unknown session');
      await transport.handlePostMessage(req, res, req.body);
    });
  } else if (mode === 'streamable-http') {
    const handle = async (req, res) => {
      const sid = req.headers['mcp-session-id'];
      let transport = sid ? transports[sid] : undefined;
      if (!transport) {
        if (sid || req.method !== 'POST' || !isInitializeRequest(req.body)) {
          return res.status(sid ? 404 : 400).json({ jsonrpc: '2.0', error: { code: -32000, message: 'Bad Request: no valid session' }, id: null });
        }
        transport = new StreamableHTTPServerTransport({
          sessionIdGenerator: () => randomUUID(),
          ...transportOptions,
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
  } else {
    throw new Error(`unknown transport: ${mode}`);
  }
  const listener = app.listen(0, '127.0.0.1', () => {
    console.log(`PORT ${listener.address().port}`);
  });
  process.on('SIGTERM', () => { listener.close(); process.exit(0); });
}
