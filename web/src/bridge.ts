// The page's one door to the core: every app command goes through
// invokeCommand, which reports a failure to the journal and then hands the
// rejection on unchanged.
import type {
  ConfigSnapshot,
  MetricsSample,
  PortRecord,
  ProjectAction,
  RunnerSession,
  Service,
  ServiceStatus,
  ActionRun,
  LogLine,
  TerminalReadReply,
  UpdateStatus,
} from "./types";

export type Unlisten = () => void;
export type Host = {
  invoke(name: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
  op(name: string, args?: Record<string, unknown>): Promise<unknown>;
};

declare global {
  interface Window {
    __HARBRINE__?: Host;
  }
}

export const host = (): Host | undefined => (typeof window === "undefined" ? undefined : window.__HARBRINE__);
export const insideApp = () => host() !== undefined;

function requireHost(): Host {
  const h = host();
  if (!h) throw "The Harbrine bridge is not available.";
  return h;
}

export const DIAGNOSTICS_CODES = [
  "disabled",
  "degraded",
  "unavailable_scope",
  "unavailable_range",
  "invalid_selection",
  "snapshot_exists",
  "too_large",
] as const;
export type DiagnosticsResult<T = unknown> =
  | { kind: "success"; value: T }
  | { kind: (typeof DIAGNOSTICS_CODES)[number] };

async function diagnostics<T>(name: string, args?: Record<string, unknown>): Promise<DiagnosticsResult<T>> {
  try {
    const value = (await requireHost().invoke(name, args)) as T;
    return { kind: "success", value };
  } catch (error) {
    const code = DIAGNOSTICS_CODES.find((c) => c === error);
    return { kind: code ?? "degraded" };
  }
}

export type FrontendEvent = { event: string; facts?: Record<string, unknown> };

export const DiagnosticsApi = {
  status: () => diagnostics("diagnostics_status"),
  setEnabled: (enabled: boolean) => diagnostics("diagnostics_set_enabled", { enabled }),
  clear: () => diagnostics("diagnostics_clear"),
  scopes: () => diagnostics("diagnostics_scopes"),
  prepareSnapshot: (selection: unknown) => diagnostics("diagnostics_prepare_snapshot", { selection }),
  readSnapshot: (id: string) => diagnostics("diagnostics_read_snapshot", { id }),
  discardSnapshot: (id: string) => diagnostics("diagnostics_discard_snapshot", { id }),
  emit: (event: FrontendEvent) => diagnostics<null>("diagnostics_frontend_event", { input: JSON.stringify(event) }),
};

export const IPC_FAILURE: FrontendEvent = {
  event: "frontend.error",
  facts: { category: "ipc_failure", frames: ["ipc_boundary"] },
};

export async function invokeCommand<T>(name: string, args?: Record<string, unknown>): Promise<T> {
  try {
    return (await requireHost().invoke(name, args)) as T;
  } catch (error) {
    void DiagnosticsApi.emit(IPC_FAILURE);
    throw error;
  }
}

export const LOGO_EXTENSIONS = ["png", "jpg", "jpeg", "gif", "webp", "svg"];

async function openPanel(args: Record<string, unknown>): Promise<string | null> {
  const picked = await requireHost().op("dialog.open", args);
  return typeof picked === "string" ? picked : null;
}

const call = invokeCommand;

export const BackendApi = {
  loadConfig: () => call<unknown>("load_config"),
  loadConfigSnapshot: () => call<ConfigSnapshot>("load_config_snapshot"),
  saveConfig: (write: { config: unknown; store_epoch: string; expected_revision: string; ui_write_id: string }) =>
    call<{ store_epoch: string; revision: string; ui_write_id: string }>("save_config_snapshot", {
      config: write.config,
      storeEpoch: write.store_epoch,
      expectedRevision: write.expected_revision,
      uiWriteId: write.ui_write_id,
    }),
  siteCaptureSurface: () => call<string | null>("site_capture_surface"),
  storeProjectLogo: (projectId: string, sourcePath: string) =>
    call<string>("store_project_logo", { projectId, sourcePath }),
  readProjectLogo: (fileName: string) => call<string | null>("read_project_logo", { fileName }),
  detectCommand: (path: string) => call<unknown>("detect_command", { path }),
  detectFrameworks: (paths: string[]) => call<Record<string, string>>("detect_frameworks", { paths }),
  scanServices: (path: string) => call<unknown[]>("scan_services", { path }),
  startService: (service: Service) => call<null>("start_service", { service }),
  stopService: (serviceId: string) => call<null>("stop_service", { serviceId }),
  restartService: (service: Service) => call<null>("restart_service", { service }),
  restartServices: (services: Service[]) => call<null>("restart_services", { services }),
  dismissServiceCrash: (serviceId: string, generation: number, revision: number) =>
    call<ServiceStatus>("dismiss_service_crash", { serviceId, generation, revision }),
  recoverService: (serviceId: string, generation: number, issueRevision: number | null, action: string) =>
    call<null>("recover_service", { serviceId, generation, issueRevision, action }),
  recoverySaveFailed: (serviceId: string, generation: number, action: string) =>
    call<null>("recovery_save_failed", { serviceId, generation, action }),
  startProject: (projectId: string, services: Service[]) => call<null>("start_project", { projectId, services }),
  stopProject: (projectId: string, serviceIds: string[]) => call<null>("stop_project", { projectId, serviceIds }),
  getStatuses: () => call<Record<string, ServiceStatus>>("get_statuses"),
  getPorts: () => call<Record<string, PortRecord[]>>("get_ports"),
  getMetrics: () => call<Record<string, MetricsSample>>("get_metrics"),
  getCpuHistory: () => call<Record<string, number[]>>("get_cpu_history"),
  showInFinder: (path: string) => call<null>("show_in_finder", { path }),
  openInEditor: (path: string, editor: string) => call<null>("open_in_editor", { path, editor }),
  installedEditors: () => call<{ command: string; name: string }[]>("installed_editors"),
  runAction: (action: ProjectAction) => call<null>("run_action", { action }),
  stopAction: (actionId: string) => call<null>("stop_action", { actionId }),
  folderExists: (path: string) => call<boolean>("folder_exists", { path }),
  readFolder: (path: string) => call<unknown[]>("read_folder", { path }),
  searchFolders: (root: string, query: string) => call<unknown>("search_folders", { root, query }),
  getActionRuns: () => call<Record<string, ActionRun>>("get_action_runs"),
  getServiceLogs: (serviceId: string) => call<LogLine[]>("get_service_logs", { serviceId }),
  terminalRead: (id: string, after: number, lines?: number) =>
    call<TerminalReadReply>("terminal_read", { id, after, lines }),
  terminalWrite: (id: string, generation: number, bytes: number[]) =>
    call<null>("terminal_write", { id, generation, bytes }),
  terminalResize: (id: string, generation: number, cols: number, rows: number) =>
    call<null>("terminal_resize", { id, generation, cols, rows }),
  startRunner: (id: string, path: string, projectId: string | null, n: number) =>
    call<null>("start_runner", { id, path, projectId, n }),
  runnerSessions: () => call<RunnerSession[]>("runner_sessions"),
  stopRunner: (id: string) => call<null>("stop_runner", { id }),
  runnerCwd: (id: string) => call<string>("runner_cwd", { id }),
  runnerCd: (id: string, generation: number, path: string) => call<null>("runner_cd", { id, generation, path }),
  clearServiceLogs: (serviceId: string) => call<null>("clear_service_logs", { serviceId }),
  removeServiceState: (serviceId: string) => call<null>("remove_service_state", { serviceId }),
  appVersion: async () => String(await requireHost().op("app.version")),
  updateState: () => call<UpdateStatus>("update_state"),
  checkForUpdate: () => call<null>("check_for_update"),
  installUpdate: () => call<null>("install_update"),
  finishUpdate: (request: { attemptId: string; mode: string; reason?: string }) => call<null>("finish_update", request),
  restartForUpdate: () => call<null>("restart_for_update"),
  pickDirectory: (defaultPath?: string) =>
    openPanel(defaultPath ? { directory: true, multiple: false, defaultPath } : { directory: true, multiple: false }),
  pickImage: () =>
    openPanel({ directory: false, multiple: false, filters: [{ name: "Image", extensions: LOGO_EXTENSIONS }] }),
};

// Only these addresses are ever opened or made into links: a javascript: or
// file: address from a log or a config must never run or reveal anything.
const SAFE_SCHEMES = new Set(["http:", "https:", "mailto:", "tel:"]);
export function isSafeUrl(url: string): boolean {
  try {
    return SAFE_SCHEMES.has(new URL(url).protocol);
  } catch {
    return false;
  }
}
export async function openUrl(url: string): Promise<void> {
  if (!isSafeUrl(url)) throw `not an address Harbrine opens: ${url}`;
  await requireHost().op("opener.open_url", { url });
}

// The application's exit sequence, as its tray's Quit runs it; outside the
// application there is nothing to quit.
export function quitApp(): void {
  if (!insideApp()) return;
  requireHost()
    .op("app.quit")
    .catch((error) => console.error("quit:", error));
}

export async function windowOp(name: string, args?: Record<string, unknown>): Promise<unknown> {
  return requireHost().op(name, args);
}

export function installGlobalErrorReporters(target: Window = window): () => void {
  const onError = () =>
    void DiagnosticsApi.emit({ event: "frontend.error", facts: { category: "unhandled_exception" } });
  const onRejection = () =>
    void DiagnosticsApi.emit({ event: "frontend.error", facts: { category: "unhandled_rejection" } });
  target.addEventListener("error", onError);
  target.addEventListener("unhandledrejection", onRejection);
  return () => {
    target.removeEventListener("error", onError);
    target.removeEventListener("unhandledrejection", onRejection);
  };
}

export const errorText = (error: unknown): string =>
  typeof error === "string"
    ? error
    : error instanceof Error
      ? error.message
      : (() => {
          try {
            const m = (error as { message?: unknown })?.message;
            return typeof m === "string" ? m : JSON.stringify(error);
          } catch {
            return String(error);
          }
        })();
