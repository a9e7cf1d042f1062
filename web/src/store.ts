// AppStore: the page's single state store, its initial load, the intake of the
// core's eight events, and the operations through which screens change things.
import { BackendApi, errorText } from "./bridge";
import { createStore, useStoreSelector, type Announce, type Store } from "./createStore";
import {
  DISPLAY_DEFAULTS,
  HOME,
  LOG_LIMIT,
  PROJECT_DEFAULTS,
  actionGroupsOf,
  collapsedKey,
  isLive,
  mergeNewer,
  ownerOf,
  ownerOfTab,
  projectOfOwner,
  readDisplay,
  reduceStatus,
  runStateOf,
  runnerLineEnding,
  tabKey,
  type LogEntry,
  type RunState,
  type RunnerEntry,
  type ServiceError,
  type TabOwner,
} from "./model";
import { ConfigSaveQueue, RELOAD_FAILED_MESSAGE, revisionOf } from "./saveQueue";
import { readinessProblem } from "./readiness";
import { UpdateFinishCoordinator, type FinishRequest } from "./update";
import type {
  ActionRun,
  AppConfig,
  ConfigChanged,
  ConfigSnapshot,
  DisplayPrefs,
  LogLine,
  MetricsSample,
  PortRecord,
  Project,
  ProjectAction,
  ProjectLink,
  Service,
  ServiceStatus,
  UpdateStatus,
} from "./types";

export type AppState = {
  projects: Project[];
  services: Service[];
  frameworks: Record<string, string>;
  statuses: Record<string, RunState>;
  runtimeViews: Record<string, ServiceStatus>;
  ports: Record<string, PortRecord[]>;
  metrics: Record<string, MetricsSample>;
  logs: Record<string, LogEntry[]>;
  cpuHistory: Record<string, number[]>;
  serviceErrors: Record<string, ServiceError>;
  servicePending: Record<string, true>;
  projectErrors: Record<string, string>;
  projectPending: Record<string, true>;
  display: DisplayPrefs;
  logQuery: string;
  logCurrentSeq: number | null;
  logFindOpen: boolean;
  actionRuns: Record<string, ActionRun>;
  appError: string | null;
  currentProjectId: string | null;
  openTabs: Record<string, string[]>;
  activeTab: Record<string, string>;
  runners: Record<string, RunnerEntry>;
  update: UpdateStatus;
  updateFinishing: boolean;
  updateCommandError: boolean;
  updateSeeded: boolean;
  appVersion: string | null;
  loaded: boolean;
  initError: string | null;
  crashAcknowledgement: { serviceId: string; generation: number } | null;
  /** tab id -> a short notice shown in that tab's bar for a while */
  tabNotices: Record<string, string>;
};

export const initialState = (): AppState => ({
  projects: [],
  services: [],
  frameworks: {},
  statuses: {},
  runtimeViews: {},
  ports: {},
  metrics: {},
  logs: {},
  cpuHistory: {},
  serviceErrors: {},
  servicePending: {},
  projectErrors: {},
  projectPending: {},
  display: DISPLAY_DEFAULTS,
  logQuery: "",
  logCurrentSeq: null,
  logFindOpen: false,
  actionRuns: {},
  appError: null,
  currentProjectId: null,
  openTabs: {},
  activeTab: {},
  runners: {},
  update: { kind: "idle", revision: 0 },
  updateFinishing: false,
  updateCommandError: false,
  updateSeeded: false,
  appVersion: null,
  loaded: false,
  initError: null,
  crashAcknowledgement: null,
  tabNotices: {},
});

export const EVENTS = [
  "config-changed",
  "service-status",
  "service-log",
  "service-ports",
  "service-metrics",
  "project-cpu-history",
  "action-run",
  "update-state",
] as const;

/** What each event of the core carries. */
type EventPayloads = {
  "config-changed": ConfigChanged;
  "service-status": ServiceStatus;
  "service-log": { service_id: string; lines: LogLine[] };
  "service-ports": { ports: Record<string, PortRecord[]> };
  "service-metrics": { metrics: Record<string, MetricsSample | null> };
  "project-cpu-history": { history: Record<string, number[]> };
  "action-run": ActionRun;
  "update-state": UpdateStatus;
};

const EMPTY_TABS: string[] = Object.freeze([]) as unknown as string[];
const without = <T>(map: Record<string, T>, ...ids: string[]): Record<string, T> => {
  if (!ids.some((id) => id in map)) return map;
  const next = { ...map };
  for (const id of ids) delete next[id];
  return next;
};
const newId = () => crypto.randomUUID();

export type AppStore = ReturnType<typeof createAppStore>;

export function createAppStore(api: typeof BackendApi = BackendApi) {
  const store: Store<AppState> = createStore(initialState());
  const get = store.getState;
  const set = store.setState;
  let seq = 0;
  const serviceTickets = new Map<string, number>();
  const projectTickets = new Map<string, number>();
  let runnerCounter = 0;
  const runnerStarts = new Map<string, Promise<unknown>>();
  const coordinator = new UpdateFinishCoordinator();
  let installInFlight = false;

  const queue = new ConfigSaveQueue(
    (write) => api.saveConfig(write),
    (message, reload) => {
      set({ appError: message });
      if (reload) void reloadSavedConfig();
    },
  );

  const takeTicket = (map: Map<string, number>, id: string) => {
    const next = (map.get(id) ?? 0) + 1;
    map.set(id, next);
    return next;
  };
  const ticketCurrent = (map: Map<string, number>, id: string, ticket: number) => map.get(id) === ticket;
  const serviceById = (id: string) => get().services.find((s) => s.id === id);
  const projectById = (id: string) => get().projects.find((p) => p.id === id);
  const generationOf = (id: string) => get().runtimeViews[id]?.generation ?? 0;

  const number = (lines: LogLine[]): LogEntry[] => lines.map((l) => ({ ...l, seq: seq++ }));

  // --- save step ---------------------------------------------------------------
  function saveStep(): void {
    const s = get();
    if (!s.loaded) return;
    const config: AppConfig = {
      projects: s.projects,
      services: s.services,
      display: s.display,
      last_project_id: s.currentProjectId,
    };
    queue.enqueue(config);
  }

  // --- event intake ------------------------------------------------------------
  const hasOwner = (s: AppState, id: string) =>
    s.services.some((x) => x.id === id) ||
    s.projects.some((p) => p.actions.some((a) => a.id === id)) ||
    id in s.runners;
  const knownService = (s: AppState, id: string) => !s.loaded || s.services.some((x) => x.id === id);

  function applyRuntimeView(view: ServiceStatus, when: Announce = "now"): void {
    set((s) => {
      if (!knownService(s, view.service_id)) return s;
      const runtimeViews = mergeNewer(s.runtimeViews, view);
      if (runtimeViews === s.runtimeViews) return s;
      const id = view.service_id;
      const error = s.serviceErrors[id];
      // A view that changes only its revision keeps the run state, so screens
      // that read run states do not re-render.
      const state = reduceStatus(view);
      const same = JSON.stringify(s.statuses[id]) === JSON.stringify(state);
      const next: Partial<AppState> = { runtimeViews, statuses: same ? s.statuses : { ...s.statuses, [id]: state } };
      if (error && error.generation !== view.generation) next.serviceErrors = without(s.serviceErrors, id);
      if (view.status === "idle") {
        next.ports = { ...s.ports, [id]: [] };
        next.metrics = without(s.metrics, id);
      }
      return next;
    }, when);
  }

  function appendLogs(id: string, lines: LogLine[], when: Announce = "now"): void {
    if (!lines || lines.length === 0) return;
    set((s) => {
      if (s.loaded && !hasOwner(s, id)) return s;
      const joined = (s.logs[id] ?? []).concat(number(lines));
      return {
        logs: { ...s.logs, [id]: joined.length > LOG_LIMIT ? joined.slice(joined.length - LOG_LIMIT) : joined },
      };
    }, when);
  }

  function applyPorts(map: Record<string, PortRecord[]>, when: Announce = "now"): void {
    set((s) => {
      let ports = s.ports;
      for (const [id, list] of Object.entries(map ?? {})) {
        if (!knownService(s, id)) continue;
        if (ports === s.ports) ports = { ...ports };
        ports[id] = list;
      }
      return ports === s.ports ? s : { ports };
    }, when);
  }

  function applyMetrics(map: Record<string, MetricsSample | null>, when: Announce = "now"): void {
    set((s) => {
      let metrics = s.metrics;
      for (const [id, sample] of Object.entries(map ?? {})) {
        if (!knownService(s, id)) continue;
        if (metrics === s.metrics) metrics = { ...metrics };
        if (sample === null) delete metrics[id];
        else metrics[id] = sample;
      }
      return metrics === s.metrics ? s : { metrics };
    }, when);
  }

  const applyCpuHistory = (history: Record<string, number[]>, when: Announce = "now") =>
    set({ cpuHistory: history ?? {} }, when);
  const applyActionRun = (run: ActionRun) => set((s) => ({ actionRuns: { ...s.actionRuns, [run.action_id]: run } }));

  async function onConfigChanged(change: ConfigChanged): Promise<void> {
    if (queue.event(change)) await reloadSavedConfig();
  }

  // --- updates -----------------------------------------------------------------
  const acceptable = (status: UpdateStatus) => !get().updateSeeded || status.revision > get().update.revision;
  const finishing = (kind: string) => kind === "installing" || kind === "restarting";

  async function hydrateUpdater(): Promise<void> {
    try {
      const status = await api.updateState();
      if (acceptable(status)) {
        set({ update: status, updateSeeded: true, updateFinishing: finishing(status.kind) });
        coordinator.snapshot(status);
      }
    } catch {
      // the slot keeps its last status
    }
    try {
      set({ appVersion: await api.appVersion() });
    } catch {
      // no version text
    }
  }

  function applyUpdateState(status: UpdateStatus): void {
    if (!acceptable(status)) return;
    if (status.kind !== "available") installInFlight = false;
    set({ update: status, updateSeeded: true, updateCommandError: false, updateFinishing: finishing(status.kind) });
    coordinator.event(status);
  }

  async function checkForUpdate(): Promise<void> {
    try {
      await api.checkForUpdate();
    } catch {
      set({ updateCommandError: true });
      await hydrateUpdater();
    }
  }

  async function installUpdate(): Promise<void> {
    const u = get().update;
    if (!(u.kind === "available" || (u.kind === "error" && u.retry === "download")) || installInFlight) return;
    installInFlight = true;
    coordinator.begin();
    try {
      await api.installUpdate();
    } catch {
      installInFlight = false;
      coordinator.failedStart();
      set({ updateCommandError: true });
      await hydrateUpdater();
    }
  }

  const restartForUpdate = () => coordinator.manual(get().update);

  /** The coordinator's finish: the request, then the status it led to. */
  async function finishUpdate(request: FinishRequest): Promise<void> {
    await api.finishUpdate(request);
    try {
      applyUpdateState(await api.updateState());
    } catch {
      // the next "update-state" brings it
    }
  }

  // --- initial load ------------------------------------------------------------
  async function absorb<T>(read: () => Promise<T>, fallback: T): Promise<T> {
    try {
      return (await read()) ?? fallback;
    } catch {
      return fallback;
    }
  }

  async function init(): Promise<void> {
    try {
      const snapshot: ConfigSnapshot = await api.loadConfigSnapshot();
      queue.seed({ store_epoch: snapshot.store_epoch, revision: snapshot.revision, config: snapshot.config });
      set({ display: readDisplay(snapshot.config.display) });

      const statuses = await absorb(api.getStatuses, {});
      const ports = await absorb(api.getPorts, {});
      const metrics = await absorb(api.getMetrics, {});
      const actionRuns = await absorb(api.getActionRuns, {});
      const cpuHistory = await absorb(api.getCpuHistory, {});
      const sessions = await absorb(api.runnerSessions, []);

      const serviceIds = new Set(snapshot.config.services.map((s) => s.id));
      const projectIds = new Set(snapshot.config.projects.map((p) => p.id));
      const only = <T>(map: Record<string, T>, ids: Set<string>) =>
        Object.fromEntries(Object.entries(map).filter(([id]) => ids.has(id)));

      const runners: Record<string, RunnerEntry> = {};
      const tabs: Record<string, string[]> = {};
      for (const session of sessions) {
        if (session.project_id !== null && !projectIds.has(session.project_id)) continue;
        const owner = ownerOf(session.project_id);
        runners[session.id] = { id: session.id, owner, n: session.n, cwd: session.cwd };
        (tabs[tabKey(owner)] ??= []).push(session.id);
        const k = /^runner:(\d+)$/.exec(session.id);
        if (k) runnerCounter = Math.max(runnerCounter, Number(k[1]) + 1);
        runnerStarts.set(session.id, Promise.resolve());
      }

      const config = queue.snapshot()?.config ?? snapshot.config;
      const known = new Set(config.services.map((s) => s.id));
      set((s) => {
        const existingViews = only(s.runtimeViews, known);
        let runtimeViews = existingViews;
        const fetched = only(statuses, serviceIds);
        for (const view of Object.values(fetched)) runtimeViews = mergeNewer(runtimeViews, view);
        const reduced: Record<string, RunState> = Object.fromEntries(
          Object.entries(fetched).map(([id, v]) => [id, reduceStatus(v)]),
        );
        const merged: Record<string, RunState> = { ...reduced, ...only(s.statuses, known) };
        for (const [id, view] of Object.entries(fetched)) {
          const existing = existingViews[id];
          if (!existing || view.revision > existing.revision) merged[id] = reduceStatus(view);
        }
        const openTabs = { ...tabs, ...s.openTabs };
        return {
          projects: config.projects,
          services: config.services,
          display: readDisplay(config.display),
          runtimeViews,
          statuses: merged,
          ports: { ...only(ports, serviceIds), ...s.ports },
          metrics: { ...only(metrics, serviceIds), ...s.metrics },
          actionRuns: { ...actionRuns, ...s.actionRuns },
          runners: { ...runners, ...s.runners },
          openTabs,
          cpuHistory: Object.keys(s.cpuHistory).length > 0 ? s.cpuHistory : only(cpuHistory, projectIds),
          currentProjectId: config.projects.some((p) => p.id === config.last_project_id)
            ? config.last_project_id
            : null,
          loaded: true,
          initError: null,
        };
      });

      await refreshFrameworks();

      const services = get().services;
      const fetchedLogs = await Promise.all(
        services.map((s) => absorb(() => api.getServiceLogs(s.id), [] as LogLine[])),
      );
      set((s) => {
        let logs = s.logs;
        services.forEach((service, i) => {
          const lines = fetchedLogs[i];
          if ((s.logs[service.id]?.length ?? 0) === 0 && lines.length > 0) {
            if (logs === s.logs) logs = { ...logs };
            logs[service.id] = number(lines.slice(-LOG_LIMIT));
          }
        });
        return logs === s.logs ? s : { logs };
      });

      const surface = await absorb(api.siteCaptureSurface, null);
      if (surface === "harbor-api-log") setTimeout(() => openLogTab("capture-harbor-api"), 700);
      if (surface === "ledger-action") {
        const action = get()
          .projects.find((p) => p.id === "capture-ledger")
          ?.actions.find((a) => a.name === "Run sample import");
        if (action) setTimeout(() => void runAction(action), 700);
      }
    } catch (error) {
      console.error("failed to load config:", error);
      set({ initError: errorText(error) });
    }
  }

  // The runtime's reports of every tick, which a hidden window has no use
  // for: while it is hidden they are not listened to, and they are read
  // again when it is shown.
  const PERIODIC = ["service-metrics", "project-cpu-history"] as const;
  type Host = { listen(e: string, h: (p: unknown) => void): Promise<() => void> };
  let periodic: { host: Host; handlers: Record<string, (p: unknown) => void>; unlisten: (() => void)[] } | null = null;
  let hidden = false;
  // Each listening turn; a listener that arrives after a later turn began is dropped.
  let turns = 0;

  function listenPeriodic(): Promise<unknown> {
    const p = periodic;
    if (!p || hidden) return Promise.resolve();
    const turn = ++turns;
    return Promise.all(
      PERIODIC.map((name) =>
        // A listener of its own each turn, so dropping a late one leaves the newer.
        p.host
          .listen(name, (payload) => p.handlers[name](payload))
          .then((unlisten) => {
            if (periodic === p && turn === turns && !hidden) p.unlisten.push(unlisten);
            else unlisten();
          }),
      ),
    );
  }

  /** The window was hidden or shown: a hidden one draws nothing and skips the periodic reports. */
  function setPageHidden(on: boolean): void {
    if (on === hidden) return;
    hidden = on;
    store.hold(on);
    if (on) {
      turns++;
      for (const u of periodic?.unlisten.splice(0) ?? []) u();
      return;
    }
    if (!periodic) return;
    void listenPeriodic().then(async () => {
      const [metrics, history] = await Promise.all([absorb(api.getMetrics, null), absorb(api.getCpuHistory, null)]);
      if (hidden) return;
      if (metrics) applyMetrics(metrics);
      if (history) applyCpuHistory(history);
    });
  }

  /** Registers the eight listeners; init runs once the first seven are in place. */
  function register(host: Host): () => void {
    let released = false;
    const unlisteners: (() => void)[] = [];
    const handlers: { [E in (typeof EVENTS)[number]]: (p: EventPayloads[E]) => void } = {
      "config-changed": (p) => void onConfigChanged(p),
      // The runtime reports in bursts (a status and metrics for every service
      // each second): each applies at once, and a burst is announced once.
      "service-status": (p) => applyRuntimeView(p, "soon"),
      "service-log": (p) => appendLogs(p.service_id, p.lines, "soon"),
      "service-ports": (p) => applyPorts(p.ports, "soon"),
      "service-metrics": (p) => applyMetrics(p.metrics, "soon"),
      "project-cpu-history": (p) => applyCpuHistory(p.history, "soon"),
      "action-run": (p) => applyActionRun(p),
      "update-state": (p) => applyUpdateState(p),
    };
    const mine = { host, handlers: handlers as Record<string, (p: unknown) => void>, unlisten: [] as (() => void)[] };
    periodic = mine;
    // The two periodic reports come one after the other in the list.
    let periodicListening: Promise<unknown> | null = null;
    const registrations = EVENTS.map((name) =>
      (PERIODIC as readonly string[]).includes(name)
        ? (periodicListening ??= listenPeriodic())
        : host.listen(name, handlers[name] as (p: unknown) => void).then((unlisten) => {
            if (released) unlisten();
            else unlisteners.push(unlisten);
          }),
    );
    void registrations[7].then(
      () => (released ? undefined : hydrateUpdater()),
      () => undefined,
    );
    void Promise.all(registrations.slice(0, 7)).then(
      () => (released ? undefined : init()),
      (error) => {
        console.error("failed to load config:", error);
        set({ initError: errorText(error) });
      },
    );
    return () => {
      released = true;
      for (const u of unlisteners.splice(0)) u();
      for (const u of mine.unlisten.splice(0)) u();
      if (periodic === mine) periodic = null;
    };
  }

  // --- reload ------------------------------------------------------------------
  async function reloadSavedConfig(): Promise<boolean> {
    try {
      const snapshot = await api.loadConfigSnapshot();
      const current = queue.snapshot();
      if (
        current &&
        current.store_epoch === snapshot.store_epoch &&
        revisionOf(current.revision) > revisionOf(snapshot.revision)
      )
        return false;
      queue.seed({ store_epoch: snapshot.store_epoch, revision: snapshot.revision, config: snapshot.config });
      const { projects, services } = snapshot.config;
      set((s) => {
        const projectIds = new Set(projects.map((p) => p.id));
        const openTabs = Object.fromEntries(
          Object.entries(s.openTabs).filter(([key]) => key === "home:tabs" || projectIds.has(key)),
        );
        // A service gone from the saved state (edited by hand, or through MCP)
        // leaves no runtime record that would keep an update waiting.
        const serviceIds = new Set(services.map((x) => x.id));
        const gone = Object.keys({ ...s.runtimeViews, ...s.serviceErrors, ...s.servicePending }).filter(
          (id) => !serviceIds.has(id),
        );
        return {
          projects,
          services,
          runtimeViews: without(s.runtimeViews, ...gone),
          serviceErrors: without(s.serviceErrors, ...gone),
          servicePending: without(s.servicePending, ...gone),
          display: readDisplay(snapshot.config.display),
          currentProjectId:
            s.currentProjectId !== null && projectIds.has(s.currentProjectId) ? s.currentProjectId : null,
          openTabs,
        };
      });
      // A reload may bring services added elsewhere (through MCP, or by hand).
      void refreshFrameworks();
      return true;
    } catch {
      set({ appError: RELOAD_FAILED_MESSAGE });
      return false;
    }
  }

  // --- configuration edits -----------------------------------------------------
  const editProject = (id: string, change: (p: Project) => Project) => {
    set((s) => ({ projects: s.projects.map((p) => (p.id === id ? change(p) : p)) }));
    saveStep();
  };

  function addProject(fields: Partial<Project>): string {
    const id = newId();
    const project = { ...PROJECT_DEFAULTS, ...fields, id } as Project;
    set((s) => ({ projects: [...s.projects, project], currentProjectId: id }));
    saveStep();
    return id;
  }
  const updateProject = (id: string, changes: Partial<Project>) => editProject(id, (p) => ({ ...p, ...changes }));
  const toggleCollapsed = (id: string, key: string) =>
    editProject(id, (p) => ({
      ...p,
      collapsed: p.collapsed.includes(key) ? p.collapsed.filter((k) => k !== key) : [...p.collapsed, key],
    }));
  const addLink = (id: string, link: Omit<ProjectLink, "id">) =>
    editProject(id, (p) => ({ ...p, links: [...p.links, { ...link, id: newId() }] }));
  const updateLink = (id: string, link: ProjectLink) =>
    editProject(id, (p) => ({ ...p, links: p.links.map((l) => (l.id === link.id ? link : l)) }));
  const removeLink = (id: string, linkId: string) =>
    editProject(id, (p) => ({ ...p, links: p.links.filter((l) => l.id !== linkId) }));
  const addAction = (id: string, action: Omit<ProjectAction, "id">) =>
    editProject(id, (p) => ({ ...p, actions: [...p.actions, { ...action, id: newId() } as ProjectAction] }));
  const updateAction = (id: string, action: ProjectAction) =>
    editProject(id, (p) => ({ ...p, actions: p.actions.map((a) => (a.id === action.id ? action : a)) }));

  function dropTab(s: AppState, key: string, tabId: string): Partial<AppState> {
    const open = s.openTabs[key];
    const next: Partial<AppState> = {};
    if (open?.includes(tabId)) next.openTabs = { ...s.openTabs, [key]: open.filter((t) => t !== tabId) };
    if (s.activeTab[key] === tabId) next.activeTab = { ...s.activeTab, [key]: "overview" };
    return next;
  }

  function deleteAction(id: string, actionId: string): void {
    set((s) => ({
      projects: s.projects.map((p) =>
        p.id === id ? { ...p, actions: p.actions.filter((a) => a.id !== actionId) } : p,
      ),
      logs: without(s.logs, actionId),
      actionRuns: without(s.actionRuns, actionId),
      ...dropTab(s, id, actionId),
    }));
    saveStep();
  }

  function addActionGroup(id: string, name: string): string {
    const groupId = newId();
    editProject(id, (p) => ({ ...p, action_groups: [...actionGroupsOf(p), { id: groupId, name }] }));
    return groupId;
  }
  const renameActionGroup = (id: string, groupId: string, name: string) =>
    editProject(id, (p) => ({
      ...p,
      action_groups: actionGroupsOf(p).map((g) => (g.id === groupId ? { ...g, name } : g)),
    }));
  const moveAction = (id: string, actionId: string, groupId: string) =>
    editProject(id, (p) => ({
      ...p,
      actions: p.actions.map((a) => (a.id === actionId ? { ...a, group_id: groupId } : a)),
    }));
  const pruneEmptyActionGroups = (id: string) =>
    editProject(id, (p) => {
      const used = new Set(p.actions.map((a) => a.group_id));
      const groups = actionGroupsOf(p);
      const kept = groups.filter((g) => g.id === "default" || used.has(g.id));
      const dropped = new Set(groups.filter((g) => !kept.includes(g)).map((g) => collapsedKey(g.id)));
      return { ...p, action_groups: kept, collapsed: p.collapsed.filter((k) => !dropped.has(k)) };
    });

  function addService(service: Omit<Service, "id"> & Partial<Pick<Service, "id">>): boolean {
    const problem = readinessProblem(service.readiness as Service["readiness"]);
    if (problem) {
      set({ appError: problem });
      return false;
    }
    const record = { ...service, readiness: service.readiness ?? null, id: newId() } as Service;
    set((s) => ({ services: [...s.services, record] }));
    void refreshFrameworks();
    saveStep();
    return true;
  }

  function updateService(service: Service): boolean {
    const problem = readinessProblem(service.readiness);
    if (problem) {
      set({ appError: problem });
      return false;
    }
    if (isLive(runStateOf(get().statuses, service.id))) return false;
    set((s) => ({ services: s.services.map((x) => (x.id === service.id ? service : x)) }));
    void refreshFrameworks();
    saveStep();
    return true;
  }

  function deleteService(id: string): void {
    takeTicket(serviceTickets, id);
    api.stopService(id).catch((e) => console.error("stop service:", e));
    api.removeServiceState(id).catch((e) => console.error("remove service state:", e));
    set((s) => {
      const service = s.services.find((x) => x.id === id);
      return {
        services: s.services.filter((x) => x.id !== id),
        statuses: without(s.statuses, id),
        ports: without(s.ports, id),
        metrics: without(s.metrics, id),
        logs: without(s.logs, id),
        runtimeViews: without(s.runtimeViews, id),
        serviceErrors: without(s.serviceErrors, id),
        servicePending: without(s.servicePending, id),
        ...(service ? dropTab(s, service.project_id, id) : {}),
      };
    });
    saveStep();
  }

  function deleteProject(id: string): void {
    const s0 = get();
    for (const runner of Object.values(s0.runners)) if (projectOfOwner(runner.owner) === id) void stopRunner(runner.id);
    const serviceIds = s0.services.filter((x) => x.project_id === id).map((x) => x.id);
    api.stopProject(id, serviceIds).catch((e) => console.error("stop project:", e));
    for (const sid of serviceIds) api.removeServiceState(sid).catch((e) => console.error("remove service state:", e));
    set((s) => {
      const project = s.projects.find((p) => p.id === id);
      const actionIds = project?.actions.map((a) => a.id) ?? [];
      const runnerIds = Object.values(s.runners)
        .filter((r) => projectOfOwner(r.owner) === id)
        .map((r) => r.id);
      return {
        projects: s.projects.filter((p) => p.id !== id),
        services: s.services.filter((x) => x.project_id !== id),
        statuses: without(s.statuses, ...serviceIds),
        ports: without(s.ports, ...serviceIds),
        metrics: without(s.metrics, ...serviceIds),
        runtimeViews: without(s.runtimeViews, ...serviceIds),
        serviceErrors: without(s.serviceErrors, ...serviceIds),
        servicePending: without(s.servicePending, ...serviceIds),
        logs: without(s.logs, ...serviceIds, ...actionIds, ...runnerIds),
        actionRuns: without(s.actionRuns, ...actionIds),
        openTabs: without(s.openTabs, id),
        activeTab: without(s.activeTab, id),
        runners: without(s.runners, ...runnerIds),
        cpuHistory: without(s.cpuHistory, id),
        currentProjectId: s.currentProjectId === id ? null : s.currentProjectId,
      };
    });
    saveStep();
  }

  function setDisplay(changes: Partial<DisplayPrefs>): void {
    set((s) => ({ display: { ...s.display, ...changes } }));
    saveStep();
  }

  // --- runtime operations --------------------------------------------------------
  const setServiceError = (id: string, generation: number, message: string) =>
    set((s) => ({ serviceErrors: { ...s.serviceErrors, [id]: { generation, message } } }));
  const setPending = (id: string, on: boolean) =>
    set((s) => ({ servicePending: on ? { ...s.servicePending, [id]: true } : without(s.servicePending, id) }));

  async function stopService(id: string): Promise<void> {
    takeTicket(serviceTickets, id);
    const generation = generationOf(id);
    try {
      await api.stopService(id);
    } catch (error) {
      if (serviceById(id) && generationOf(id) === generation) setServiceError(id, generation, errorText(error));
    }
  }

  async function restartService(id: string): Promise<void> {
    const ticket = takeTicket(serviceTickets, id);
    if (!serviceById(id)) return;
    try {
      await queue.flush(true);
      const service = serviceById(id);
      if (service && ticketCurrent(serviceTickets, id, ticket)) await api.restartService(service);
    } catch (error) {
      if (ticketCurrent(serviceTickets, id, ticket) && serviceById(id))
        setServiceError(id, generationOf(id), errorText(error));
    }
  }

  async function recoverService(id: string, action: "retry" | "adopt" | "replace"): Promise<void> {
    const s = get();
    if (s.servicePending[id] || s.runtimeViews[id]?.recovery?.phase === "pending" || !serviceById(id)) return;
    const generation = generationOf(id);
    const ticket = takeTicket(serviceTickets, id);
    const issueRevision = s.runtimeViews[id]?.conflict?.issue_revision ?? null;
    setPending(id, true);
    setServiceError(id, generation, "");
    try {
      try {
        await queue.flush(true);
      } catch {
        await api.recoverySaveFailed(id, generation, action).catch(() => undefined);
        throw "config-save";
      }
      if (!ticketCurrent(serviceTickets, id, ticket) || !serviceById(id)) return;
      await api.recoverService(id, generation, issueRevision, action);
    } catch (error) {
      if (serviceById(id) && generationOf(id) === generation) setServiceError(id, generation, errorText(error));
    } finally {
      setPending(id, false);
    }
  }

  const startService = (id: string) => recoverService(id, "retry");
  const restartServices = (ids: string[]) => {
    for (const id of ids) void recoverService(id, "retry");
  };

  async function dismissServiceCrash(id: string): Promise<void> {
    const s = get();
    const view = s.runtimeViews[id];
    if (
      !view ||
      view.status !== "crashed" ||
      s.servicePending[id] ||
      view.recovery?.phase === "pending" ||
      !serviceById(id)
    )
      return;
    takeTicket(serviceTickets, id);
    setPending(id, true);
    try {
      const reply = await api.dismissServiceCrash(id, view.generation, view.revision);
      applyRuntimeView(reply);
      const stored = get().runtimeViews[id];
      if (stored && stored.generation === reply.generation && stored.status === "idle")
        set({ crashAcknowledgement: { serviceId: id, generation: reply.generation } });
    } catch (error) {
      if (serviceById(id) && generationOf(id) === view.generation)
        setServiceError(id, view.generation, errorText(error));
    } finally {
      setPending(id, false);
    }
  }

  const setProjectPending = (id: string, on: boolean) =>
    set((s) => ({ projectPending: on ? { ...s.projectPending, [id]: true } : without(s.projectPending, id) }));
  const setProjectError = (id: string, text: string) =>
    set((s) => ({ projectErrors: { ...s.projectErrors, [id]: text } }));
  const servicesOf = (id: string) => get().services.filter((x) => x.project_id === id);

  async function startProject(id: string): Promise<void> {
    const ticket = takeTicket(projectTickets, id);
    if (servicesOf(id).length === 0) return;
    setProjectError(id, "");
    setProjectPending(id, true);
    try {
      await queue.flush(true);
      if (ticketCurrent(projectTickets, id, ticket) && projectById(id)) await api.startProject(id, servicesOf(id));
    } catch (error) {
      if (ticketCurrent(projectTickets, id, ticket) && projectById(id)) setProjectError(id, errorText(error));
    } finally {
      if (ticketCurrent(projectTickets, id, ticket)) setProjectPending(id, false);
    }
  }

  async function stopProject(id: string): Promise<void> {
    const ticket = takeTicket(projectTickets, id);
    const services = servicesOf(id);
    for (const service of services) takeTicket(serviceTickets, service.id);
    if (services.length === 0) return;
    setProjectError(id, "");
    setProjectPending(id, true);
    try {
      await api.stopProject(
        id,
        services.map((x) => x.id),
      );
    } catch (error) {
      if (ticketCurrent(projectTickets, id, ticket) && projectById(id)) setProjectError(id, errorText(error));
    } finally {
      if (ticketCurrent(projectTickets, id, ticket)) setProjectPending(id, false);
    }
  }

  async function runAction(action: ProjectAction): Promise<void> {
    openLogTab(action.id);
    try {
      await api.runAction(action);
    } catch (error) {
      console.error("run action:", error);
    }
  }

  function clearLogs(id: string): void {
    api.clearServiceLogs(id).catch((e) => console.error("clear logs:", e));
    set((s) => (s.logs[id]?.length ? { logs: { ...s.logs, [id]: [] } } : s));
  }

  async function refreshFrameworks(): Promise<void> {
    const paths = [
      ...new Set(
        get()
          .services.map((s) => s.path)
          .filter((p) => p),
      ),
    ];
    if (paths.length === 0) {
      set({ frameworks: {} });
      return;
    }
    try {
      set({ frameworks: (await api.detectFrameworks(paths)) ?? {} });
    } catch {
      // keep the old map
    }
  }

  const desktop = (run: () => Promise<unknown>) =>
    run().then(
      () => undefined,
      (error) => set({ appError: errorText(error) }),
    );
  const showInFinder = (path: string) => desktop(() => api.showInFinder(path));
  const openInEditor = (path: string) => desktop(() => api.openInEditor(path, get().display.editor));
  const setAppError = (text: string) => set({ appError: text });
  // A notice in a tab's bar, gone after a while unless a newer one replaced it.
  const NOTICE_MS = 8000;
  function noteInTab(tab: string, text: string): void {
    set((s) => ({ tabNotices: { ...s.tabNotices, [tab]: text } }));
    setTimeout(() => {
      if (get().tabNotices[tab] === text) set((s) => ({ tabNotices: without(s.tabNotices, tab) }));
    }, NOTICE_MS);
  }
  const dismissError = () => set({ appError: null });

  // --- places and tabs ---------------------------------------------------------
  function openProject(id: string | null): void {
    if (get().currentProjectId === id) return;
    set({ currentProjectId: id });
    saveStep();
  }
  const goHome = () => openProject(null);

  function openLogTab(id: string): void {
    const owner = ownerOfTab(get(), id);
    if (!owner) return;
    const key = tabKey(owner);
    set((s) => {
      const open = s.openTabs[key] ?? [];
      return {
        openTabs: open.includes(id) ? s.openTabs : { ...s.openTabs, [key]: [...open, id] },
        activeTab: { ...s.activeTab, [key]: id },
      };
    });
    openProject(projectOfOwner(owner));
  }

  function setActiveTab(id: string): void {
    const current = get().currentProjectId;
    if (current === null) return;
    set((s) => ({ activeTab: { ...s.activeTab, [current]: id } }));
  }

  function closeTab(id: string): void {
    const s0 = get();
    const owner = ownerOfTab(s0, id) ?? ownerOf(s0.currentProjectId);
    const key = tabKey(owner);
    if (id.startsWith("runner:")) {
      void stopRunner(id);
      set((s) => ({
        runners: without(s.runners, id),
        logs: without(s.logs, id),
        actionRuns: without(s.actionRuns, id),
      }));
    }
    set((s) => dropTab(s, key, id));
  }

  const setLogQuery = (text: string) => set({ logQuery: text, logCurrentSeq: null });
  const setLogCurrentSeq = (value: number | null) => set({ logCurrentSeq: value });
  const setLogFindOpen = (open: boolean) =>
    set(open ? { logFindOpen: true } : { logFindOpen: false, logQuery: "", logCurrentSeq: null });

  // --- runners -----------------------------------------------------------------
  function newRunnerTab(owner: TabOwner = ownerOf(get().currentProjectId), folder = "~"): string {
    const id = `runner:${runnerCounter++}`;
    const key = tabKey(owner);
    const used = new Set(
      Object.values(get().runners)
        .filter((r) => tabKey(r.owner) === key)
        .map((r) => r.n),
    );
    let n = 1;
    while (used.has(n)) n++;
    set((s) => ({
      runners: { ...s.runners, [id]: { id, owner, n, cwd: folder } },
      openTabs: { ...s.openTabs, [key]: [...(s.openTabs[key] ?? []), id] },
      activeTab: { ...s.activeTab, [key]: id },
    }));
    const start = api.startRunner(id, folder, projectOfOwner(owner), n);
    runnerStarts.set(id, start);
    start.catch((error) => set({ appError: errorText(error) }));
    return id;
  }

  async function sessionGeneration(id: string): Promise<number> {
    await runnerStarts.get(id)?.catch(() => undefined);
    // Only the generation is wanted: no lines.
    const reply = await api.terminalRead(id, 0, 0);
    if (reply === null) throw "terminal session is unavailable";
    return reply.generation;
  }

  async function runInRunner(id: string, command: string): Promise<void> {
    if (!get().runners[id] || command.trim() === "") return;
    try {
      const generation = await sessionGeneration(id);
      const bytes = [...new TextEncoder().encode(command + runnerLineEnding())];
      await api.terminalWrite(id, generation, bytes);
    } catch (error) {
      set({ appError: errorText(error) });
    }
  }

  async function setRunnerCwd(id: string, folder: string): Promise<void> {
    if (!get().runners[id] || folder.trim() === "") return;
    try {
      const generation = await sessionGeneration(id);
      await api.runnerCd(id, generation, folder);
    } catch (error) {
      set({ appError: errorText(error) });
    }
  }

  function syncRunnerCwd(id: string, folder: string): void {
    set((s) => {
      const runner = s.runners[id];
      if (!runner || runner.cwd === folder) return s;
      return { runners: { ...s.runners, [id]: { ...runner, cwd: folder } } };
    });
  }

  async function stopRunner(id: string): Promise<void> {
    const start = runnerStarts.get(id);
    runnerStarts.delete(id);
    await start?.catch(() => undefined);
    try {
      await api.stopRunner(id);
    } catch (error) {
      console.error("stop runner:", error);
    }
  }

  const actions = {
    init,
    register,
    setPageHidden,
    hydrateUpdater,
    applyUpdateState,
    checkForUpdate,
    installUpdate,
    restartForUpdate,
    finishUpdate,
    applyRuntimeView,
    appendLogs,
    applyPorts,
    applyMetrics,
    applyCpuHistory,
    applyActionRun,
    reloadSavedConfig,
    addProject,
    updateProject,
    deleteProject,
    toggleCollapsed,
    addLink,
    updateLink,
    removeLink,
    addAction,
    updateAction,
    deleteAction,
    addActionGroup,
    renameActionGroup,
    moveAction,
    pruneEmptyActionGroups,
    addService,
    updateService,
    deleteService,
    setDisplay,
    startService,
    stopService,
    restartService,
    restartServices,
    startProject,
    stopProject,
    recoverService,
    dismissServiceCrash,
    runAction,
    clearLogs,
    refreshFrameworks,
    showInFinder,
    openInEditor,
    setAppError,
    noteInTab,
    dismissError,
    openProject,
    goHome,
    openLogTab,
    setActiveTab,
    closeTab,
    setLogQuery,
    setLogCurrentSeq,
    setLogFindOpen,
    newRunnerTab,
    runInRunner,
    setRunnerCwd,
    syncRunnerCwd,
    stopRunner,
  };
  return { store, queue, coordinator, actions, get, set };
}

// The page's one store.
export const app = createAppStore();
export const useApp = <T>(selector: (s: AppState) => T): T => useStoreSelector(app.store, selector);
export const actions = app.actions;

// The active tab of the current place, and its open tabs.
export function activeTabOf(s: AppState): string {
  const key = tabKey(ownerOf(s.currentProjectId));
  const stored = s.activeTab[key];
  if (stored && (stored === "overview" || (s.openTabs[key] ?? []).includes(stored))) return stored;
  return "overview";
}
export const openTabsOf = (s: AppState): string[] => s.openTabs[tabKey(ownerOf(s.currentProjectId))] ?? EMPTY_TABS;
export { HOME };
