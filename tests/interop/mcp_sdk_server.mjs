// An MCP server written with the official TypeScript SDK, for our client's interop tests
// and the peer benchmark.
//   node mcp_sdk_server.mjs stdio
//   node mcp_sdk_server.mjs sse|streamable-http   (prints "PORT <n>" once listening on 127.0.0.1)
import { z } from 'zod';
import { McpServer, ResourceTemplate } from '@modelcontextprotocol/sdk/server/mcp.js';
import { serve } from '../support/mcp_sdk_serve.mjs';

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
  // Cuts its text inside the last emoji, as a JavaScript peer that slices a string does: the
  // lone surrogate left goes on the wire as "\ud83d".
  server.registerTool('half', {
    description: 'Drops the last UTF-16 unit of its text.',
    inputSchema: { text: z.string() },
  }, async ({ text }) => ({ content: [{ type: 'text', text: text.slice(0, -1) }], structuredContent: { text: text.slice(0, -1) } }));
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

await serve(makeServer, process.argv[2] ?? 'stdio', {
  transportOptions: { enableJsonResponse: process.env.MCP_JSON_RESPONSE === '1' },
});
