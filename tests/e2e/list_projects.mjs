// The project names a real MCP client lists through harbrine-mcp, started as
// a connection text says (argv: its command, then its arguments). Prints them
// as JSON.
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport, getDefaultEnvironment } from '@modelcontextprotocol/sdk/client/stdio.js';

const [command, ...args] = process.argv.slice(2);
// What an AI client passes on, and the sanitizers' settings of a test build.
const env = getDefaultEnvironment();
for (const k of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
  if (process.env[k] !== undefined) env[k] = process.env[k];
}
const client = new Client({ name: 'harbrine-desktop-e2e', version: '1.0.0' });
await client.connect(new StdioClientTransport({ command, args, env, stderr: 'inherit' }));
try {
  const r = await client.callTool({ name: 'list_projects', arguments: {} }, undefined, { timeout: 20000 });
  const envelope = r.structuredContent;
  if (!envelope?.ok) throw new Error(`list_projects failed: ${JSON.stringify(r)}`);
  console.log(JSON.stringify(envelope.data.items.map((p) => p.name)));
} finally {
  await client.close();
}
