// Small pure definitions that the store and every screen share.
import type { ActionGroup, DisplayPrefs, Project, ProjectAction, Service, ServiceStatus } from "./types";

export type RunStateKind = "stopped" | "starting" | "running" | "crashed";
export type Ownership = "spawned" | "adopted";
export type RunState =
  | { state: "stopped"; everStarted: boolean }
  | { state: "starting"; ownership?: "adopted" }
  | { state: "running"; ownership: Ownership }
  | { state: "crashed"; exitCode: number | null };

export const NEVER_STARTED: RunState = Object.freeze({ state: "stopped", everStarted: false });

export function reduceStatus(view: ServiceStatus): RunState {
  switch (view.status) {
    case "starting":
      return view.process_status === "adopted" ? { state: "starting", ownership: "adopted" } : { state: "starting" };
    case "running":
      return { state: "running", ownership: "spawned" };
    case "adopted":
      return { state: "running", ownership: "adopted" };
    case "stopped":
      return { state: "stopped", everStarted: true };
    case "crashed":
      return { state: "crashed", exitCode: view.exit_code };
    default:
      return NEVER_STARTED;
  }
}

export const stateRank: Record<RunStateKind, number> = { crashed: 0, starting: 1, running: 2, stopped: 3 };

export function runStateOf(statuses: Record<string, RunState>, id: string): RunState {
  return statuses[id] ?? NEVER_STARTED;
}
export const isLive = (s: RunState) => s.state === "starting" || s.state === "running";
export function liveOwnership(s: RunState): Ownership | null {
  if (s.state === "running") return s.ownership;
  if (s.state === "starting") return s.ownership ?? null;
  return null;
}

export function worstService(
  services: Service[],
  statuses: Record<string, RunState>,
): { service: Service; state: RunState } | null {
  let worst: { service: Service; state: RunState } | null = null;
  for (const service of services) {
    const state = runStateOf(statuses, service.id);
    if (!worst || stateRank[state.state] < stateRank[worst.state.state]) worst = { service, state };
  }
  return worst;
}

export function runStateDetail(s: RunState): string | null {
  if (s.state === "stopped") return s.everStarted ? null : "never started";
  if (s.state === "crashed") return typeof s.exitCode === "number" ? `exit ${s.exitCode}` : null;
  return null;
}

export type LogEntry = { stream: string; text: string; spans: unknown[]; ts: number; seq: number };
export const LOG_LIMIT = 2000;

export type ServiceError = { generation: number; message: string };

export type TabOwner = { at: "home" } | { at: "project"; id: string };
export const HOME: TabOwner = Object.freeze({ at: "home" });
export const tabKey = (o: TabOwner) => (o.at === "home" ? "home:tabs" : o.id);
export const ownerOf = (projectId: string | null): TabOwner =>
  projectId === null ? HOME : { at: "project", id: projectId };
export const projectOfOwner = (o: TabOwner) => (o.at === "home" ? null : o.id);
export const isRunnerTab = (id: string) => id.startsWith("runner:");

export type RunnerEntry = { id: string; owner: TabOwner; n: number; cwd: string };

export const DISPLAY_DEFAULTS: DisplayPrefs = Object.freeze({
  text_scale: 1,
  flavour: "system",
  language: "en",
  project_view: "tiles",
  editor: "",
});
export const TEXT_SCALES = [1, 1.15, 1.3, 1.5] as const;

// The store keeps the scale in single precision and the snapshot widens it, so
// 1.15 arrives as 1.149999976158142: take the shortest text of that float.
export function roundTextScale(value: unknown): number {
  if (typeof value !== "number" || !Number.isFinite(value)) return DISPLAY_DEFAULTS.text_scale;
  const single = Math.fround(value);
  for (let digits = 1; digits <= 9; digits++) {
    const shortest = Number(single.toPrecision(digits));
    if (Math.fround(shortest) === single) return shortest;
  }
  return value;
}

export function readDisplay(stored: Record<string, unknown> | null | undefined): DisplayPrefs {
  const display = { ...DISPLAY_DEFAULTS, ...(stored ?? {}) };
  display.text_scale = roundTextScale(display.text_scale);
  return display;
}

export const DEFAULT_ACTION_GROUP: ActionGroup = Object.freeze({ id: "default", name: "Actions" });
export const PROJECT_DEFAULTS = {
  description: "",
  logo: null,
  checks: [],
  actions: [],
  collapsed: [],
  links: [],
  action_groups: [DEFAULT_ACTION_GROUP],
  banner: "",
} satisfies Partial<Project>;

export const BANNER_PRESETS = [
  { id: "dusk", label: "Dusk" },
  { id: "ember", label: "Ember" },
  { id: "moss", label: "Moss" },
  { id: "tide", label: "Tide" },
  { id: "slate", label: "Slate" },
] as const;
export type BannerPreset = (typeof BANNER_PRESETS)[number]["id"];
export function bannerOf(project: Pick<Project, "banner">): BannerPreset {
  return BANNER_PRESETS.find((p) => p.id === project.banner)?.id ?? "dusk";
}

export function actionGroupsOf(project: Pick<Project, "action_groups">): ActionGroup[] {
  const groups = project.action_groups ?? [];
  if (groups.length === 0) return [DEFAULT_ACTION_GROUP];
  if (groups.some((g) => g.id === "default")) return groups;
  return [DEFAULT_ACTION_GROUP, ...groups];
}
export function groupOfAction(
  project: Pick<Project, "action_groups">,
  action: Pick<ProjectAction, "group_id">,
): string {
  const id = action.group_id;
  return id && actionGroupsOf(project).some((g) => g.id === id) ? id : "default";
}
export const collapsedKey = (groupId: string) => `group:${groupId}`;

export function isFolderError(value: unknown): value is { kind: string; message: string; path: string } {
  return (
    typeof value === "object" &&
    value !== null &&
    ["not-found", "not-a-directory", "unreadable"].includes((value as { kind?: unknown }).kind as string)
  );
}

// Keeps the stored record when it is as new or newer; the same map object comes
// back when nothing changed, so callers can tell a stale record by identity.
export function mergeNewer(map: Record<string, ServiceStatus>, view: ServiceStatus): Record<string, ServiceStatus> {
  const stored = map[view.service_id];
  if (stored && stored.revision >= view.revision) return map;
  return { ...map, [view.service_id]: view };
}

type TabSource = { services: Service[]; projects: Project[]; runners: Record<string, RunnerEntry> };

export function ownerOfTab(store: TabSource, id: string): TabOwner | null {
  if (isRunnerTab(id)) return store.runners[id]?.owner ?? null;
  const service = store.services.find((s) => s.id === id);
  if (service) return { at: "project", id: service.project_id };
  const project = store.projects.find((p) => p.actions.some((a) => a.id === id));
  return project ? { at: "project", id: project.id } : null;
}

export function tabLabel(store: TabSource, id: string): string | null {
  if (isRunnerTab(id)) {
    const runner = store.runners[id];
    return runner ? `Terminal ${runner.n}` : null;
  }
  const service = store.services.find((s) => s.id === id);
  if (service) return service.name;
  for (const p of store.projects) {
    const action = p.actions.find((a) => a.id === id);
    if (action) return action.name;
  }
  return null;
}

export type ViewTarget = { kind: "service" | "action"; name: string; command: string };
export function viewTarget(store: TabSource, id: string): ViewTarget | null {
  const service = store.services.find((s) => s.id === id);
  if (service) return { kind: "service", name: service.name, command: service.command };
  for (const p of store.projects) {
    const action = p.actions.find((a) => a.id === id);
    if (action) return { kind: "action", name: action.name, command: action.command };
  }
  return null;
}

// Platform: WebKitGTK names "X11; Linux x86_64" in its user agent. Linux takes
// the Windows branch for the command key and the page-drawn window controls,
// macOS's line ending for runners, and "Files" for the reveal button.
export type Platform = "mac" | "windows" | "linux";
export function platformOf(userAgent: string): Platform {
  if (/windows/i.test(userAgent)) return "windows";
  if (/linux|x11/i.test(userAgent) && !/android/i.test(userAgent)) return "linux";
  return "mac";
}
const ua = () => (typeof navigator === "undefined" ? "" : navigator.userAgent);
export const platform = (): Platform => platformOf(ua());
export const isWindows = () => platform() === "windows";
export const usesCtrlKey = () => platform() !== "mac";
export const drawsWindowControls = () => platform() !== "mac";
export const runnerLineEnding = () => (isWindows() ? "\r" : "\n");
export const revealLabel = () => ({ mac: "Finder", windows: "Explorer", linux: "Files" })[platform()];
