// harbrine-mcp under a real MCP client: the SDK's Client over its stdio
// transport starts the built program, which forwards tool calls to a small
// socket server that answers as the application does (one request line in,
// one reply line out, then a half-close). The SDK checks every
// structuredContent against the tool's output schema once the tools are
// listed, so the envelopes, error envelopes included, are checked by a real
// client as well.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { McpError } from '@modelcontextprotocol/sdk/types.js';

const binDir = process.env.HARBRINE_TEST_BIN_DIR;
assert.ok(binDir, 'HARBRINE_TEST_BIN_DIR names the folder of the built harbrine-mcp');
const BRIDGE = path.join(binDir, 'harbrine-mcp');
const CONTRACT = JSON.parse(
  fs.readFileSync(new URL('../../src/mcp/protocol/tool_contract.json', import.meta.url), 'utf8'),
);
const UUID_V4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
const APP_INSTANCE = '5f0c1c9e-8a43-4a8e-9a57-1d1c3b0f2a11';
const STORE_EPOCH = '0b6f4d52-2b7e-4f3c-8d67-6b1f7b2c9a00';

// Compact JSON with object keys in ascending order at every level: what the
// bridge puts in a result's text item.
function canonical(v) {
  if (Array.isArray(v)) return `[${v.map(canonical).join(',')}]`;
  if (v !== null && typeof v === 'object') {
    const keys = Object.keys(v).sort((a, b) => (Buffer.from(a) < Buffer.from(b) ? -1 : 1));
    return `{${keys.map((k) => `${JSON.stringify(k)}:${canonical(v[k])}`).join(',')}}`;
  }
  return JSON.stringify(v);
}

// `promise`, or a failure once `ms` have passed; the timer never outlives it.
async function within(promise, ms, what) {
  let timer;
  const late = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(what)), ms);
  });
  try {
    return await Promise.race([promise, late]);
  } finally {
    clearTimeout(timer);
  }
}

function envelope(rest) {
  return {
    schema_version: 1,
    app_instance_id: APP_INSTANCE,
    observed_at: new Date().toISOString().replace(/\.\d+Z$/, 'Z'),
    store_epoch: STORE_EPOCH,
    config_revision: '3',
    ...rest,
  };
}
const success = (data) => envelope({ ok: true, data });
const failure = (code) =>
  envelope({
    ok: false,
    error: { code, message: 'The request could not be completed.', retryable: false },
  });

const CAPABILITIES = {
  api_major: 1,
  platform: 'linux',
  supported_protocol_versions: ['2025-06-18', '2025-11-25'],
  readable_projects: [
    {
      project_id: '9d2f3c4e-1a2b-4c3d-8e4f-5a6b7c8d9e0f',
      metadata: true,
      runtime: true,
      definitions: true,
      add_services: false,
    },
  ],
  create_projects: true,
  extend_created_projects: true,
  control_available: true,
  output_available: true,
  all_projects: true,
  service_edit_available: true,
};

// A private folder as the application lays it out: mcp/ with the profile and
// the endpoint descriptor, run/ with the socket, every mode exact.
function layout() {
  const root = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'hbm-e2e-')));
  const mcp = path.join(root, 'mcp');
  const run = path.join(root, 'run');
  for (const d of [mcp, run]) {
    fs.mkdirSync(d, { mode: 0o700 });
    fs.chmodSync(d, 0o700);
  }
  const socket = path.join(run, 's');
  const profile = {
    connection_id: 'c3a1e0d2-7b4f-4e6a-9c8d-1f2e3d4c5b6a',
    token: 'tok'.repeat(20),
    identity: 'com.norvate.harbrine:e2e',
    store_epoch: STORE_EPOCH,
    descriptor: path.join(mcp, 'endpoint.json'),
  };
  const descriptor = {
    api_major: 1,
    identity: profile.identity,
    app_instance_id: APP_INSTANCE,
    socket,
  };
  const write = (file, value) => {
    fs.writeFileSync(file, JSON.stringify(value), { mode: 0o600 });
    fs.chmodSync(file, 0o600);
  };
  const profilePath = path.join(mcp, 'profile.json');
  write(profilePath, profile);
  write(profile.descriptor, descriptor);
  return { root, socket, profile, profilePath };
}

// The application's side of the socket. `answer(request)` gives the result
// to send, 'close' to close without a reply, or 'hold' to never reply.
async function stubServer(socketPath, answer) {
  const seen = []; // { line, request, closed, whenClosed, conn }
  const server = net.createServer((conn) => {
    let buffer = Buffer.alloc(0);
    let entry = null;
    conn.on('data', (chunk) => {
      if (entry) return;
      buffer = Buffer.concat([buffer, chunk]);
      const lf = buffer.indexOf(0x0a);
      if (lf < 0) return;
      const line = buffer.subarray(0, lf).toString('utf8');
      entry = { line, request: JSON.parse(line), closed: false, conn };
      entry.whenClosed = new Promise((resolve) => conn.once('close', resolve)).then(() => {
        entry.closed = true;
      });
      seen.push(entry);
      const result = answer(entry.request);
      if (result === 'hold') return;
      if (result === 'close') {
        conn.destroy();
        return;
      }
      // Reply after the request's first line feed, then half-close.
      conn.end(`${JSON.stringify({ api_major: 1, id: entry.request.id, result })}\n`);
    });
    conn.on('error', () => {});
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(socketPath, resolve);
  });
  fs.chmodSync(socketPath, 0o600);
  return {
    seen,
    close: () =>
      new Promise((resolve) => {
        server.close(resolve);
        for (const e of seen) e.conn.destroy();
      }),
  };
}

// Starts harbrine-mcp under the SDK's client, with an explicit environment
// and standard error on a pipe. `exited` settles with the exit code and
// signal; `stderr()` is everything it wrote there.
async function connect(profilePath) {
  const env = { PATH: process.env.PATH ?? '/usr/bin:/bin' };
  for (const k of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
    if (process.env[k] !== undefined) env[k] = process.env[k];
  }
  const transport = new StdioClientTransport({
    command: BRIDGE,
    args: ['--connection-file', profilePath],
    env,
    stderr: 'pipe',
  });
  let stderr = '';
  transport.stderr.on('data', (chunk) => {
    stderr += chunk.toString('utf8');
  });
  const client = new Client({ name: 'harbrine-e2e', version: '1.0.0' });
  await client.connect(transport);
  // The SDK keeps the child private; its exit status is what this test is
  // about, so it is read from there.
  const child = transport._process;
  assert.ok(child, 'the transport holds the child process');
  const exited = new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) {
      resolve({ code: child.exitCode, signal: child.signalCode });
    } else {
      child.once('exit', (code, signal) => resolve({ code, signal }));
    }
  });
  return { client, exited, stderr: () => stderr };
}

test('initialize, tools/list, forwarded calls and a clean end', { timeout: 60_000 }, async () => {
  const l = layout();
  const stub = await stubServer(l.socket, (request) => {
    switch (request.method) {
      case 'get_capabilities':
        return success(CAPABILITIES);
      case 'start_service':
        return 'close'; // a changing tool whose reply is lost
      case 'list_projects':
        // Shaped unlike the output schema when asked: the client must refuse it.
        return request.arguments.mismatch ? success({}) : failure('invalid-argument');
      default:
        return failure('not-found-or-not-authorized');
    }
  });
  try {
    const { client, exited, stderr } = await connect(l.profilePath);

    assert.deepEqual(client.getServerVersion(), { name: 'harbrine-mcp', version: '0.1.0' });
    assert.deepEqual(client.getServerCapabilities(), { tools: {} });
    assert.equal(client.getInstructions(), undefined);

    // The fourteen tools of the contract, in its order, as it gives them.
    const listed = await client.listTools();
    assert.equal(listed.nextCursor, undefined);
    assert.equal(listed.tools.length, 14);
    assert.deepEqual(
      listed.tools.map((t) => t.name),
      CONTRACT.tools.map((t) => t.name),
    );
    for (const [i, tool] of listed.tools.entries()) {
      const entry = CONTRACT.tools[i];
      assert.deepEqual(tool, {
        name: entry.name,
        description: entry.description,
        inputSchema: entry.inputSchema,
        outputSchema: entry.outputSchema,
        annotations: entry.annotations,
      });
    }

    // One call forwarded and answered with a success envelope.
    const caps = await client.callTool({ name: 'get_capabilities', arguments: {} });
    assert.equal(caps.isError, false);
    assert.deepEqual(caps.structuredContent.data, CAPABILITIES);
    assert.equal(caps.content.length, 1);
    assert.equal(caps.content[0].type, 'text');
    assert.equal(caps.content[0].text, canonical(caps.structuredContent));

    const first = stub.seen[0];
    assert.deepEqual(Object.keys(first.request), [
      'api_major',
      'id',
      'connection_id',
      'token',
      'store_epoch',
      'method',
      'arguments',
    ]);
    assert.equal(first.request.api_major, 1);
    assert.match(first.request.id, UUID_V4);
    assert.equal(first.request.connection_id, l.profile.connection_id);
    assert.equal(first.request.token, l.profile.token);
    assert.equal(first.request.store_epoch, l.profile.store_epoch);
    assert.equal(first.request.method, 'get_capabilities');
    assert.deepEqual(first.request.arguments, {});

    // Every tool once: the application's error envelopes and the bridge's own
    // pass the client's check against each output schema.
    for (const { name } of CONTRACT.tools) {
      const r = await client.callTool({ name, arguments: { probe: name } });
      const env = r.structuredContent;
      assert.equal(r.isError, env.ok !== true, name);
      assert.equal(r.content[0].text, canonical(env), name);
      if (name === 'get_capabilities') continue;
      if (name === 'start_service') {
        assert.equal(env.error.code, 'outcome-unknown');
        assert.equal(env.app_instance_id, null);
        assert.match(env.observed_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
      } else {
        const expected = name === 'list_projects' ? 'invalid-argument' : 'not-found-or-not-authorized';
        assert.equal(env.error.code, expected, name);
      }
    }
    assert.deepEqual(
      stub.seen.slice(1).map((e) => e.request.method),
      CONTRACT.tools.map((t) => t.name),
    );
    assert.deepEqual(stub.seen.at(-1).request.arguments, { probe: CONTRACT.tools.at(-1).name });

    // A result that does not match its output schema is refused by the
    // client: its check really runs.
    await assert.rejects(
      client.callTool({ name: 'list_projects', arguments: { mismatch: true } }),
      (e) => e instanceof McpError && /output schema/.test(e.message),
    );
    // A name outside the catalogue is a JSON-RPC error.
    await assert.rejects(
      client.callTool({ name: 'Get_capabilities', arguments: {} }),
      (e) => e instanceof McpError && e.code === -32602 && /Unknown tool/.test(e.message),
    );

    // The client ends the session by closing the bridge's input: status 0
    // well within the SDK's 2 s grace, nothing on standard error.
    await client.close();
    assert.deepEqual(await within(exited, 5_000, 'harbrine-mcp did not exit'), {
      code: 0,
      signal: null,
    });
    assert.equal(stderr(), '');
  } finally {
    await stub.close();
    fs.rmSync(l.root, { recursive: true, force: true });
  }
});

test('a cancelled call closes its connection', { timeout: 60_000 }, async () => {
  const l = layout();
  const stub = await stubServer(l.socket, (request) =>
    request.arguments.hold ? 'hold' : failure('not-found-or-not-authorized'),
  );
  try {
    const { client, exited, stderr } = await connect(l.profilePath);
    await client.listTools();

    const abort = new AbortController();
    const pending = client.callTool({ name: 'get_project', arguments: { hold: true } }, undefined, {
      signal: abort.signal,
    });
    const deadline = Date.now() + 10_000;
    while (stub.seen.length === 0 && Date.now() < deadline) {
      await new Promise((r) => setTimeout(r, 10));
    }
    assert.equal(stub.seen.length, 1, 'the call reached the application');
    abort.abort('the user gave up');
    await assert.rejects(pending);
    // notifications/cancelled made the bridge close the held connection.
    await within(stub.seen[0].whenClosed, 10_000, 'the held connection was not closed');

    // The session goes on.
    const next = await client.callTool({ name: 'get_project', arguments: {} });
    assert.equal(next.isError, true);
    assert.equal(next.structuredContent.error.code, 'not-found-or-not-authorized');

    await client.close();
    assert.deepEqual(await within(exited, 5_000, 'harbrine-mcp did not exit'), {
      code: 0,
      signal: null,
    });
    assert.equal(stderr(), '');
  } finally {
    await stub.close();
    fs.rmSync(l.root, { recursive: true, force: true });
  }
});
