// Shared records and a seeded stand-in for the store and screen tests.
import { installStandIn } from "./standIn.js";
import type { ConfigSnapshot, Project, Service, ServiceStatus } from "../src/types";

export const EPOCH = "0b5e7c1a-52c4-4d5e-9d3a-7a0f3c2d1e00";

export const project = (id: string, over: Partial<Project> = {}): Project => ({
  id,
  name: id,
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
export const service = (id: string, projectId = "p1", over: Partial<Service> = {}): Service => ({
  id,
  project_id: projectId,
  name: id,
  path: `/srv/${id}`,
  command: "npm run dev",
  readiness: null,
  ...over,
});
export const status = (id: string, over: Partial<ServiceStatus> = {}): ServiceStatus => ({
  service_id: id,
  generation: 1,
  revision: 1,
  process_status: "running",
  config_matches: true,
  status: "running",
  exit_code: null,
  readiness: null,
  failure: null,
  conflict: null,
  recovery: null,
  ...over,
});

export function snapshot(over: Partial<ConfigSnapshot["config"]> = {}, revision = "7"): ConfigSnapshot {
  return {
    config: {
      projects: [
        project("p1", {
          actions: [
            { id: "a1", name: "Seed", command: "make seed", path: "", icon: "seed", confirm: false, group_id: null },
          ],
        }),
      ],
      services: [service("s1"), service("s2")],
      display: { text_scale: 1.149999976158142, flavour: "dark", check_view: "kept" },
      last_project_id: "p1",
      ...over,
    },
    store_epoch: EPOCH,
    revision,
  };
}

export type StandIn = ReturnType<typeof installStandIn>;
export function standIn(commands: Record<string, unknown> = {}, extra: Record<string, unknown> = {}): StandIn {
  return installStandIn(window, {
    commands: {
      load_config_snapshot: snapshot(),
      save_config_snapshot: (args: { expectedRevision: string; uiWriteId: string; storeEpoch: string }) => ({
        store_epoch: args.storeEpoch,
        revision: String(BigInt(args.expectedRevision) + 1n),
        ui_write_id: args.uiWriteId,
      }),
      update_state: { kind: "idle", revision: 1 },
      get_statuses: {},
      get_ports: {},
      get_metrics: {},
      get_action_runs: {},
      get_cpu_history: {},
      runner_sessions: [],
      detect_frameworks: {},
      get_service_logs: [],
      site_capture_surface: null,
      diagnostics_frontend_event: null,
      ...commands,
    },
    ...extra,
  });
}

/** What the page told the journal, oldest first. */
export type FrontendEvent = { event: string; facts?: { category?: string; frames?: string[] } };
export const frontendEvents = (host: StandIn): FrontendEvent[] =>
  host.callsOf("diagnostics_frontend_event").map((c: { input: string }) => JSON.parse(c.input) as FrontendEvent);

/** Lets queued timers and promise jobs run (the stand-in answers on a 0 ms timer). */
export async function settle(rounds = 20): Promise<void> {
  for (let i = 0; i < rounds; i++) await new Promise((r) => setTimeout(r, 0));
}
