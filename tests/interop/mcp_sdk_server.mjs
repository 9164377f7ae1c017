// An MCP server written with the official TypeScript SDK, for our client's interop tests
// and the peer benchmark.
//   node mcp_sdk_server.mjs stdio
//   node mcp_sdk_server.mjs sse|streamable-http   (prints "PORT <n>" once listening on 127.0.0.1)
import { randomUUID } from 'node:crypto';
import express from 'express';
import { z } from 'zod';
import { McpServer, ResourceTemplate } from '@modelcontextprotocol/sdk/server/mcp.js';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { SSEServerTransport } from '@modelcontextprotocol/sdk/server/sse.js';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { isInitializeRequest } from '@modelcontextprotocol/sdk/types.js';

function makeServer() {
  const server = new McpServer({ name: 'sdk-test-server', version: '1.2.3' }, { instructions: 'Be brief.' });
  server.registerTool('echo', {
    description: 'Echoes the text it is given.',
    inputSchema: { text: z.string() },
    annotations: { title: 'Echo', readOnlyHint: true, openWorldHint: false },
  }, async ({ text }) => ({ content: [{ type: 'text', text }] }));
  server.registerTool('add', {
    description: 'Adds two integers.',
    inputSchema: { a: z.number().int(), b: z.number().int() },
    outputSchema: { result: z.number() },
  }, async ({ a, b }) => ({ content: [{ type: 'text', text: String(a + b) }], structuredContent: { result: a + b } }));
  server.registerTool('fail', { description: 'Always fails.' }, async () => {
    throw new Error('the sdk tool broke');
  });
  server.registerTool('media', { description: 'One item of every content type.' }, async () => ({
    content: [
      { type: 'text', text: 'caption' },
      { type: 'image', data: Buffer.from('PNGDATA').toString('base64'), mimeType: 'image/png' },
      { type: 'audio', data: Buffer.from('WAVDATA').toString('base64'), mimeType: 'audio/wav' },
      { type: 'resource', resource: { uri: 'file:///a.txt', mimeType: 'text/plain', text: 'hello' } },
      { type: 'resource', resource: { uri: 'file:///b.bin', blob: Buffer.from([1, 2]).toString('base64') } },
      { type: 'resource_link', uri: 'file:///c.md', name: 'c.md', mimeType: 'text/markdown' },
    ],
  }));
  server.registerResource('notes', 'memo://notes', { description: 'Some notes.', mimeType: 'text/plain' },
    async (uri) => ({ contents: [{ uri: uri.href, mimeType: 'text/plain', text: 'first note' }] }));
  server.registerResource('logo', 'memo://logo', { mimeType: 'image/png' },
    async (uri) => ({ contents: [{ uri: uri.href, mimeType: 'image/png', blob: Buffer.from('LOGO').toString('base64') }] }));
  server.registerResource('greeting', new ResourceTemplate('greeting://{name}', { list: undefined }),
    { description: 'A greeting.' },
    async (uri, { name }) => ({ contents: [{ uri: uri.href, text: `Hello, ${name}!` }] }));
  server.registerPrompt('review', { description: 'Reviews code.', argsSchema: { code: z.string() } },
    ({ code }) => ({ messages: [{ role: 'user', content: { type: 'text', text: `Review: ${code}` } }] }));
  return server;
}

const mode = process.argv[2] ?? 'stdio';

if (mode === 'stdio') {
  await makeServer().connect(new StdioServerTransport());
} else {
  const app = express();
  app.use(express.json({ limit: '4mb' }));
  if (mode === 'sse') {
    const transports = {};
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
  } else {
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
          enableJsonResponse: process.env.MCP_JSON_RESPONSE === '1',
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
  }
  const listener = app.listen(0, '127.0.0.1', () => {
    console.log(`PORT ${listener.address().port}`);
  });
  process.on('SIGTERM', () => { listener.close(); process.exit(0); });
}
