// Records exchanged with the core, as the page reads them.

export type Readiness = { mode: string; url: string } | null;
export type Service = {
  id: string;
  project_id: string;
  name: string;
  path: string;
  command: string;
  readiness: Readiness;
  [key: string]: unknown;
};
export type ProjectAction = {
  id: string;
  name: string;
  command: string;
  path: string;
  icon: string;
  confirm: boolean;
  group_id: string | null;
  [key: string]: unknown;
};
export type ActionGroup = { id: string; name: string };
export type ProjectLink = { id: string; label: string; url: string };
export type Project = {
  id: string;
  name: string;
  description: string;
  logo: string | null;
  checks: unknown[];
  actions: ProjectAction[];
  action_groups: ActionGroup[];
  links: ProjectLink[];
  collapsed: string[];
  banner: string;
  [key: string]: unknown;
};
export type Flavour = "system" | "light" | "dark";
export type DisplayPrefs = {
  text_scale: number;
  flavour: Flavour;
  language: string;
  project_view: "tiles" | "list";
  editor: string;
  [key: string]: unknown;
};
export type AppConfig = {
  projects: Project[];
  services: Service[];
  display: Partial<DisplayPrefs> & Record<string, unknown>;
  last_project_id: string | null;
};
export type ConfigSnapshot = { config: AppConfig; store_epoch: string; revision: string };

export type ProcessStatus = "idle" | "starting" | "running" | "adopted" | "stopped" | "crashed";
export type ReadinessState = {
  kind: "waiting" | "ready";
  url: string;
  slow: boolean;
  elapsed_ms: number;
  last_result: string;
  http_status: number | null;
};
export type PortHolder = {
  identity: string | null;
  pid: number;
  pgid: number | null;
  name: string;
  cwd: string | null;
  container: string | null;
  workdir: string | null;
  kind: string;
};
export type PortConflict = {
  port: number;
  holders: PortHolder[];
  match_kind: string;
  default_action: string;
  issue_revision: number;
  config_matches: boolean;
};
export type ServiceStatus = {
  service_id: string;
  generation: number;
  revision: number;
  process_status: ProcessStatus;
  config_matches: boolean;
  status: ProcessStatus;
  exit_code: number | null;
  readiness: ReadinessState | null;
  failure: { kind: string; message: string } | null;
  conflict: PortConflict | null;
  recovery: { operation_id: string; action: string; phase: string; error: string | null } | null;
};
export type PortRecord = { port: number; host: string; container?: string };
export type MetricsSample = { cpu: number; mem_bytes: number };
export type ActionRun = { action_id: string; running: boolean; exit_code?: number | null };
export type Span = {
  text: string;
  fg: number | null;
  bg: number | null;
  fg_rgb: [number, number, number] | null;
  bg_rgb: [number, number, number] | null;
  bold: boolean;
  dim: boolean;
  italic: boolean;
  underline: boolean;
  reverse: boolean;
};
export type LogLine = { stream: "stdout" | "stderr" | "system" | "terminal"; text: string; spans: Span[]; ts: number };
export type RunnerSession = { id: string; project_id: string | null; n: number; cwd: string };
export type TerminalReadReply = {
  generation: number;
  start: number;
  end: number;
  reset: boolean;
  /** The output bytes from start to end, in Base64. */
  data: string;
  alive: boolean;
  pid: number;
} | null;
export type ConfigChanged = {
  store_epoch: string;
  revision: string;
  origin: "ui" | "native" | "mcp";
  ui_write_id: string | null;
};

// Every key of the status's kind is present; null where the core does not know it.
export type UpdateStatus = {
  revision: number;
  kind:
    | "idle"
    | "checking"
    | "up-to-date"
    | "available"
    | "downloading"
    | "verifying"
    | "ready"
    | "installing"
    | "restarting"
    | "error";
  origin?: string;
  version?: string | null;
  attempt_id?: string | null;
  percent?: number | null;
  manual_only?: boolean;
  blocked_by?: string[];
  stage?: string;
  retry?: "check" | "download" | "finish";
};
