// The fourteen tools from a real MCP client: the SDK's Client over its stdio
// transport starts the built harbrine-mcp with a connection profile of a
// running test host (tests/mcp/whole_program_test.cpp, which starts this
// script with the path of its setup file). Once the tools are listed the SDK
// checks every structuredContent against the tool's output schema, so each
// envelope below has passed a real client's validation.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

const setup = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));

async function connect(profile) {
  const env = { PATH: process.env.PATH ?? '/usr/bin:/bin' };
  for (const k of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) {
    if (process.env[k] !== undefined) env[k] = process.env[k];
  }
  const transport = new StdioClientTransport({
    command: setup.bridge,
    args: ['--connection-file', profile],
    env,
    stderr: 'inherit',
  });
  const client = new Client({ name: 'harbrine-tools-e2e', version: '1.0.0' });
  await client.connect(transport);
  const { tools } = await client.listTools();
  assert.equal(tools.length, 14);
  return client;
}

// The envelope of one call; isError says the same as the envelope.
async function call(client, name, args = {}) {
  const r = await client.callTool({ name, arguments: args }, undefined, { timeout: 20000 });
  const env = r.structuredContent;
  assert.ok(env, `${name}: a structured envelope`);
  assert.equal(r.isError, env.ok !== true, name);
  return env;
}
const code = (env) => (env.ok ? '' : env.error.code);

const serviceArgs = {
  project_id: setup.project_a,
  service_id: setup.service_id,
};

test('the trusted local connection reads, pages, creates and replays', async (t) => {
  const client = await connect(setup.local_profile);
  t.after(() => client.close());

  const caps = await call(client, 'get_capabilities');
  assert.equal(caps.data.all_projects, true);
  assert.equal(caps.data.platform, 'linux');
  assert.deepEqual(caps.data.supported_protocol_versions, ['2025-06-18', '2025-11-25']);

  // Pages of one project each, then a tampered cursor.
  const first = await call(client, 'list_projects', { page_size: 1 });
  assert.equal(first.data.items.length, 1);
  assert.equal(typeof first.data.next_cursor, 'string');
  const second = await call(client, 'list_projects', { page_size: 1, cursor: first.data.next_cursor });
  assert.equal(second.ok, true);
  assert.notEqual(second.data.items[0].id, first.data.items[0].id);
  const c = first.data.next_cursor;
  const tampered = c.slice(0, 4) + (c[4] === '0' ? '1' : '0') + c.slice(5);
  assert.equal(code(await call(client, 'list_projects', { cursor: tampered })), 'stale-cursor');

  const project = await call(client, 'get_project', { project_id: setup.project_a });
  assert.deepEqual(project.data.service_ids, [setup.service_id]);
  const services = await call(client, 'list_services', { project_id: setup.project_a });
  assert.equal(services.data.items[0].definition_redacted, true);
  assert.ok(!services.data.items[0].command.includes(setup.secret));
  const status = await call(client, 'get_service_status', serviceArgs);
  assert.equal(status.data.process_status, 'running');
  const actions = await call(client, 'list_actions', { project_id: setup.project_a });
  assert.equal(actions.data.items.length, 1);
  const run = await call(client, 'get_action_run', {
    project_id: setup.project_a,
    action_id: setup.action_id,
  });
  assert.deepEqual(run.data, { run: null });

  // The service printed a credential; it leaves redacted.
  const logs = await call(client, 'get_service_logs', serviceArgs);
  assert.equal(logs.data.available, true);
  assert.equal(logs.data.redacted, true);
  const texts = logs.data.lines.map((l) => l.text);
  assert.ok(texts.includes('ready'), JSON.stringify(texts));
  assert.ok(!texts.some((s) => s.includes(setup.secret)), JSON.stringify(texts));

  // Creation: preview, apply, then the same apply and the receipt again.
  const request = {
    request_key: '6b1d2c3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e',
    request_created_at: setup.now,
    name: 'Created over MCP',
  };
  const preview = await call(client, 'create_project', { mode: 'preview', ...request });
  assert.equal(preview.ok, true, JSON.stringify(preview));
  const apply = { mode: 'apply', preview_token: preview.data.preview_token, ...request };
  const applied = await call(client, 'create_project', apply);
  assert.equal(applied.ok, true, JSON.stringify(applied));
  assert.equal(applied.data.replayed, false);
  const replayed = await call(client, 'create_project', apply);
  assert.equal(replayed.data.replayed, true);
  assert.equal(replayed.data.project_id, applied.data.project_id);
  assert.equal(replayed.config_revision, applied.config_revision);
  const receipt = await call(client, 'get_creation_result', {
    request_key: request.request_key,
    request_created_at: request.request_created_at,
  });
  assert.equal(receipt.data.project_id, applied.data.project_id);

  const addArgs = {
    mode: 'preview',
    request_key: '7c2e3d4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f',
    request_created_at: setup.now,
    project_id: setup.project_a,
    expected_revision: receipt.config_revision,
    services: [{ name: 'second', path: setup.folder, command: 'sleep 1' }],
  };
  assert.equal((await call(client, 'add_services', addArgs)).ok, true);

  const updated = await call(client, 'update_service', {
    ...serviceArgs,
    expected_app_instance_id: caps.app_instance_id,
    expected_revision: receipt.config_revision,
    changes: { name: 'renamed' },
  });
  assert.equal(updated.ok, true, JSON.stringify(updated));
  assert.equal(updated.data.changed, true);
  assert.equal(updated.data.restart_required, false);
  assert.ok(!updated.data.command.includes(setup.secret));

  // The running service is ours: a start on its generation changes nothing,
  // a stop is accepted; an older generation is refused.
  const generation = status.data.generation;
  const control = (name, expected_generation) =>
    call(client, name, {
      ...serviceArgs,
      expected_app_instance_id: caps.app_instance_id,
      expected_revision: updated.config_revision,
      expected_generation,
    });
  assert.equal(code(await control('start_service', '0')), 'state-changed');
  for (const [name, operation] of [['start_service', 'start'], ['stop_service', 'stop']]) {
    const env = await control(name, generation);
    assert.equal(env.ok, true, JSON.stringify(env));
    assert.equal(env.data.operation, operation);
    assert.equal(env.data.accepted, true);
    assert.equal(env.data.generation, generation);
  }
});

test('a limited connection sees only what its grants allow', async (t) => {
  const client = await connect(setup.limited_profile);
  t.after(() => client.close());
  const caps = await call(client, 'get_capabilities');
  assert.equal(caps.data.all_projects, false);
  assert.deepEqual(
    caps.data.readable_projects.map((g) => g.project_id),
    [setup.project_a],
  );
  const projects = await call(client, 'list_projects');
  assert.deepEqual(
    projects.data.items.map((p) => p.id),
    [setup.project_a],
  );
  assert.equal(
    code(await call(client, 'get_project', { project_id: setup.project_b })),
    'not-found-or-not-authorized',
  );
  // Metadata only: no definitions and no runtime.
  const services = await call(client, 'list_services', { project_id: setup.project_a });
  assert.equal(services.data.items[0].command, undefined);
  assert.equal(services.data.items[0].status, undefined);
  assert.equal(code(await call(client, 'get_service_status', serviceArgs)), 'not-found-or-not-authorized');
  assert.equal(code(await call(client, 'get_service_logs', serviceArgs)), 'unauthorized');
  assert.equal(
    code(
      await call(client, 'get_action_run', { project_id: setup.project_a, action_id: setup.action_id }),
    ),
    'not-found-or-not-authorized',
  );
  assert.equal(
    code(
      await call(client, 'create_project', {
        mode: 'preview',
        request_key: '8d3f4e5a-6b7c-4d8e-9f0a-1b2c3d4e5f60',
        request_created_at: setup.now,
        name: 'Not allowed',
      }),
    ),
    'unauthorized',
  );
});
