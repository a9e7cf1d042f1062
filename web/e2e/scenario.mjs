// A seeded machine: three projects, services in every state, CPU history,
// and one terminal session with coloured output.
const EPOCH = "0b5e7c1a-52c4-4d5e-9d3a-7a0f3c2d1e00";
const LOGO =
  '<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 8 8"><rect width="8" height="8" fill="#2b6cb0"/><circle cx="4" cy="4" r="2.5" fill="#f6e05e"/></svg>';
const project = (id, name, over = {}) => ({
  id,
  name,
  description: "",
  logo: null,
  checks: [],
  actions: [],
  action_groups: [],
  links: [],
  collapsed: [],
  banner: "",
  ...over,
});
const service = (id, project_id, name, path) => ({
  id,
  project_id,
  name,
  path,
  command: "npm run dev",
  readiness: null,
});
const status = (id, s, over = {}) => ({
  service_id: id,
  generation: 3,
  revision: 10,
  process_status: s,
  config_matches: true,
  status: s,
  exit_code: null,
  readiness: null,
  failure: null,
  conflict: null,
  recovery: null,
  ...over,
});

/** The seeded machine plus the capture surface that opens an action's log. */
export function actionLogScenario() {
  const base = scenario({});
  base.commands.load_config_snapshot.config.projects.push({
    id: "capture-ledger",
    name: "Ledger capture",
    description: "",
    logo: null,
    checks: [],
    action_groups: [],
    links: [],
    collapsed: [],
    banner: "",
    actions: [
      {
        id: "a-import",
        name: "Run sample import",
        command: "make import",
        path: "",
        icon: "db",
        confirm: false,
        group_id: null,
      },
    ],
  });
  base.commands.site_capture_surface = "ledger-action";
  base.commands.run_action = null;
  return base;
}

export function scenario({
  flavour = "dark",
  textScale = 1,
  lastProject = null,
  openTab = null,
  extraTabs = 0,
  projectName,
  projectView = "tiles",
} = {}) {
  const projects = [
    project("p-harbor", projectName ?? "Harbor API", {
      description: "Orders, payments and the public API behind the storefront.",
      banner: "tide",
      actions: [
        {
          id: "a-seed",
          name: "Seed database",
          command: "make seed",
          path: "",
          icon: "seed",
          confirm: false,
          group_id: null,
        },
        {
          id: "a-reset",
          name: "Reset db",
          command: "./scripts/reset-db.sh --yes",
          path: "/srv/harbor/api",
          icon: "reset",
          confirm: true,
          group_id: null,
        },
        {
          id: "a-deploy",
          name: "Deploy staging",
          command: "make deploy ENV=staging",
          path: "/srv/harbor",
          icon: "server",
          confirm: true,
          group_id: "g-ship",
        },
        {
          id: "a-smoke",
          name: "Smoke test",
          command: "npm run smoke",
          path: "/srv/harbor/web",
          icon: "",
          confirm: false,
          group_id: "g-ship",
        },
      ],
      action_groups: [
        { id: "default", name: "Actions" },
        { id: "g-ship", name: "Ship" },
      ],
      links: [
        "Docs",
        "Grafana",
        "Staging",
        "Runbook",
        "Sentry",
        "CI",
        "Status page",
        "API reference",
        "Design",
        "Billing",
      ].map((label, i) => ({
        id: `l${i}`,
        label,
        url: `https://${label.toLowerCase().replace(/ /g, "-")}.harbor.example/`,
      })),
    }),
    project("p-ledger", "Ledger", { description: "Nightly reconciliation jobs.", banner: "ember" }),
    project("p-docs", "Docs site", { banner: "moss", logo: "p-docs.svg" }),
  ];
  const services = [
    service("s-api", "p-harbor", "api", "/srv/harbor/api"),
    service("s-web", "p-harbor", "web", "/srv/harbor/web"),
    service("s-worker", "p-harbor", "worker", "/srv/harbor/worker"),
    service("s-jobs", "p-ledger", "jobs", "/srv/ledger/jobs"),
    service("s-docs", "p-docs", "docs", "/srv/docs"),
  ];
  for (let i = 0; i < extraTabs; i++)
    services.push(service(`s-extra-${i}`, "p-harbor", `extra-service-${i}`, `/srv/harbor/x${i}`));
  const openTabs = openTab ? [openTab, ...services.filter((s) => s.id.startsWith("s-extra")).map((s) => s.id)] : [];
  const esc = "\u001b";
  return {
    commands: {
      load_config_snapshot: {
        config: {
          projects,
          services,
          display: { text_scale: textScale, flavour, project_view: projectView },
          last_project_id: lastProject,
        },
        store_epoch: EPOCH,
        revision: "12",
      },
      save_config_snapshot: { store_epoch: EPOCH, revision: "13", ui_write_id: "x" },
      get_statuses: {
        "s-api": status("s-api", "running"),
        "s-web": status("s-web", "starting", {
          readiness: {
            kind: "waiting",
            url: "http://localhost:5173/",
            slow: false,
            elapsed_ms: 1200,
            last_result: "no-listener",
            http_status: null,
          },
        }),
        "s-worker": status("s-worker", "crashed", {
          exit_code: 1,
          failure: { kind: "exit", message: "Error: listen EADDRINUSE: address already in use 127.0.0.1:9400" },
          conflict: {
            port: 9400,
            match_kind: "exact",
            default_action: "replace",
            issue_revision: 2,
            config_matches: true,
            holders: [
              {
                kind: "native",
                identity: "5120:1734:0",
                pid: 5120,
                pgid: 5120,
                name: "node",
                cwd: "/srv/harbor/worker",
                container: null,
                workdir: null,
              },
            ],
          },
        }),
        "s-jobs": status("s-jobs", "running"),
        ...Object.fromEntries(
          services.filter((s) => s.id.startsWith("s-extra")).map((s) => [s.id, status(s.id, "running")]),
        ),
      },
      get_ports: {
        "s-api": [
          { port: 8080, host: "127.0.0.1" },
          { port: 5432, host: "127.0.0.1" },
        ],
      },
      get_metrics: { "s-api": { cpu: 12.6, mem_bytes: 524288000 }, "s-jobs": { cpu: 0.44, mem_bytes: 1610612736 } },
      get_cpu_history: {
        "p-harbor": [1, 2, 4, 8, 6, 3, 2, 9, 12, 7, 5, 4, 3, 2, 1, 0, 3, 6],
        "p-ledger": [0, 0, 1],
        "p-docs": Array(16).fill(0),
      },
      get_action_runs: {},
      runner_sessions: [],
      get_service_logs: [],
      detect_frameworks: {
        "/srv/harbor/api": "express",
        "/srv/harbor/web": "nextjs",
        "/srv/harbor/worker": "python",
        "/srv/docs": "astro",
      },
      read_project_logo: `data:image/svg+xml,${encodeURIComponent(LOGO)}`,
      site_capture_surface: null,
      update_state: { kind: "idle", revision: 1 },
      diagnostics_frontend_event: null,
      runner_cwd: "/home/dev",
      installed_editors: [
        { command: "code", name: "Visual Studio Code" },
        { command: "zed", name: "Zed" },
      ],
      mcp_state: { supported: true, enabled: true, error: null, connections: [] },
      mcp_enable: { supported: true, enabled: true, error: null, connections: [] },
      mcp_local_configuration:
        '[mcp_servers.harbrine]\ncommand = "/opt/harbrine/harbrine-mcp"\nargs = ["--connection-file", "/home/dev/.local/share/com.norvate.harbrine/mcp-v1/6f1c2a4e-8d1b-4f7a-9c3e-2b5d7e9a1c44.json"]\n',
      run_action: null,
      ...(openTab ? {} : {}),
    },
    terminals: {
      "s-api": {
        generation: 3,
        text:
          `${esc}[2m$ npm run dev${esc}[0m\r\n\r\n> harbor-api@2.4.0 dev\r\n> node --watch src/server.js\r\n\r\n` +
          `${esc}[32m✓${esc}[0m database connected (postgres://localhost:5432/harbor)\r\n` +
          `${esc}[36minfo${esc}[0m  listening on ${esc}[1mhttp://127.0.0.1:8080${esc}[0m\r\n` +
          `${esc}[33mwarn${esc}[0m  slow query: SELECT * FROM orders WHERE status = 'open' (412 ms)\r\n` +
          `${esc}[36minfo${esc}[0m  GET /api/orders 200 18ms\r\n${esc}[31merror${esc}[0m payment provider timed out after 5000 ms\r\n`,
      },
    },
    initialTabs: openTabs,
  };
}
