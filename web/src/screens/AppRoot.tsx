// The root: what it installs when it mounts, the loading and configuration
// error screens, the home and project layouts, tab routing and the dialogs.
import { useCallback, useEffect, useInsertionEffect, useLayoutEffect, useMemo, useState } from "react";
import { DiagnosticsApi, host, quitApp } from "../bridge";
import { useWindowQuery } from "../windowWatch";
import { bannerOf, isRunnerTab } from "../model";
import { actions, activeTabOf, app, useApp } from "../store";
import type { Project, Service } from "../types";
import { applyFlavour, applyTextScale } from "../theme";
import { installQuitKey, installShortcutListeners } from "../shortcuts";
import { finishGuard } from "../update";
import { ConfirmDialog, Dialog } from "../ui/Dialog";
import { looks } from "../ui/controls";
import { TitleBar, onDragRegionPress } from "./TitleBar";
import { TabBar } from "./TabBar";
import { HomeView } from "./Home";
import { ServiceView } from "./ServiceView";
import { RunnerView } from "./RunnerView";
import { OverviewTab } from "./Overview";
import { McpDialog } from "./Mcp";
import { ProjectEditorDialog } from "./ProjectEditor";
import { ServiceEditorDialog, type ServiceRequest } from "./ServiceEditor";
import { SettingsDialog, ShortcutsDialog } from "./Settings";
import { ProjectHeader } from "./ProjectHeader";

const NAV_KEYS = new Set([
  "Tab",
  "ArrowUp",
  "ArrowDown",
  "ArrowLeft",
  "ArrowRight",
  "Home",
  "End",
  "PageUp",
  "PageDown",
]);

function useKeyboardMarker() {
  useEffect(() => {
    const root = document.documentElement;
    const onKey = (e: KeyboardEvent) => {
      if (NAV_KEYS.has(e.key)) root.setAttribute("data-kbd", "true");
    };
    const onPointer = () => root.removeAttribute("data-kbd");
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("pointerdown", onPointer, true);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("pointerdown", onPointer, true);
    };
  }, []);
}

function useFullscreenMarker() {
  useWindowQuery(
    "window.is_fullscreen",
    (full) => {
      if (full === true) document.documentElement.setAttribute("data-fullscreen", "true");
      else document.documentElement.removeAttribute("data-fullscreen");
    },
    "fullscreen",
  );
}

function ErrorDialog() {
  const message = useApp((s) => s.appError);
  const [reviewing, setReviewing] = useState(false);
  if (message === null) return null;
  const conflict = app.queue.conflict;
  // A draft that can never be saved is given up the same way as a conflicting one.
  const reviewable = conflict || app.queue.unsavable;
  const draftNames = (app.queue.draft?.projects ?? []).map((p) => p.name);
  const review = async () => {
    setReviewing(true);
    try {
      if (await actions.reloadSavedConfig()) {
        app.queue.review();
        actions.dismissError();
      }
    } finally {
      setReviewing(false);
    }
  };
  return (
    <Dialog title="That did not work" onClose={actions.dismissError} width={105}>
      <p className="whitespace-pre-wrap break-words text-title text-fg">{message}</p>
      {conflict && (
        <div className="mt-3 flex flex-col gap-2 text-body text-fg-secondary">
          <p>{`Retained draft: ${draftNames.length > 0 ? draftNames.join(", ") : "No projects"}`}</p>
          <p>Open forms keep their entered values. Review them against the saved state before pressing Save again.</p>
        </div>
      )}
      <div className="mt-4 flex justify-end gap-2">
        {reviewable && (
          <button type="button" className={looks.primary("overlay")} disabled={reviewing} onClick={() => void review()}>
            Review saved state
          </button>
        )}
        <button type="button" className={looks.secondary("overlay")} onClick={actions.dismissError}>
          Close
        </button>
      </div>
    </Dialog>
  );
}

function LoadingScreen({ error }: { error: string | null }) {
  return (
    <div
      role="presentation"
      className="flex h-full items-center justify-center bg-shell p-6"
      onMouseDown={onDragRegionPress}
      data-screen="loading"
    >
      {error !== null && (
        <div className="flex max-w-lg flex-col gap-2 text-center">
          <span className="text-label uppercase tracking-label text-crashed">Configuration error</span>
          <h1 className="text-heading font-semibold text-fg">Could not read your configuration</h1>
          <p className="break-all text-body text-fg-secondary">{error}</p>
          <p className="text-body text-fg-dim">Fix or remove the config file, then relaunch Harbrine.</p>
        </div>
      )}
    </div>
  );
}

export function AppRoot() {
  const loaded = useApp((s) => s.loaded);
  const initError = useApp((s) => s.initError);
  const display = useApp((s) => s.display);
  const finishing = useApp((s) => s.updateFinishing);
  const projects = useApp((s) => s.projects);
  const services = useApp((s) => s.services);
  const currentId = useApp((s) => s.currentProjectId);
  const active = useApp(activeTabOf);
  const project = projects.find((p) => p.id === currentId) ?? null;

  const [createRequest, setCreateRequest] = useState<{ name: string } | null>(null);
  const [editing, setEditing] = useState<Project | null>(null);
  const [deletingProject, setDeletingProject] = useState<Project | null>(null);
  const [serviceRequest, setServiceRequest] = useState<ServiceRequest | null>(null);
  const [deletingService, setDeletingService] = useState<Service | null>(null);
  const [dialog, setDialog] = useState<null | "mcp" | "settings" | "shortcuts">(null);

  useKeyboardMarker();
  useEffect(() => installShortcutListeners(), []);
  useEffect(() => installQuitKey(quitApp), []);
  useEffect(() => {
    if (loaded) void DiagnosticsApi.emit({ event: "app.ui_ready" });
  }, [loaded]);
  useLayoutEffect(() => applyFlavour(display.flavour), [display.flavour]);
  // Before any layout effect: the link row, the toolbars and the title bar
  // measure in theirs, and the root's would run after them, at the old size.
  useInsertionEffect(() => applyTextScale(display.text_scale), [display.text_scale]);
  useFullscreenMarker();
  useEffect(() => {
    const release = app.coordinator.configure({
      guard: () => finishGuard(app.get(), app.queue),
      flush: (retry) => app.queue.flush(retry),
      finish: actions.finishUpdate,
      lock: (on) =>
        app.set((s) => ({ updateFinishing: on || s.update.kind === "installing" || s.update.kind === "restarting" })),
      failed: () => {
        app.set({ updateCommandError: true });
        void actions.hydrateUpdater();
      },
    });
    const onVisibility = () => {
      actions.setPageHidden(document.visibilityState === "hidden");
      if (document.visibilityState !== "visible") app.coordinator.hidden();
    };
    actions.setPageHidden(document.visibilityState === "hidden");
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      release();
      actions.setPageHidden(false);
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, []);
  useEffect(() => {
    const h = host();
    if (!h) {
      app.set({ initError: "The Harbrine bridge is not available." });
      return;
    }
    return actions.register(h);
  }, []);

  // The screens get the same callbacks on every render of the root, so their
  // memoised parts (the overview's cards, home's tiles) render only for their own changes.
  const bar = useMemo(
    () => ({
      onSettings: () => setDialog("settings"),
      onMcp: () => setDialog("mcp"),
      onNewProject: () => setCreateRequest({ name: "" }),
      onShortcuts: () => setDialog("shortcuts"),
    }),
    [],
  );
  const editService = useCallback((service: Service) => setServiceRequest({ mode: "edit", service }), []);
  const newService = useCallback((prefill?: Partial<Service>) => setServiceRequest({ mode: "create", prefill }), []);
  const editProject = useCallback(() => setEditing(project), [project]);
  const newProject = useCallback((prefill?: { name?: string }) => setCreateRequest({ name: prefill?.name ?? "" }), []);
  const editProjectById = useCallback(
    (id: string) => setEditing(app.get().projects.find((p) => p.id === id) ?? null),
    [],
  );

  if (!loaded) return <LoadingScreen error={initError} />;

  let screen = null;
  if (project) {
    if (active === "overview")
      screen = <OverviewTab projectId={project.id} onNewService={newService} onEditService={editService} />;
    else if (isRunnerTab(active)) screen = <RunnerView key={active} runnerId={active} onAddService={newService} />;
    else screen = <ServiceView key={active} id={active} onEdit={editService} />;
  }

  return (
    <div
      className="flex h-full flex-col overflow-hidden border border-edge bg-shell"
      {...(finishing ? { "data-update-finalizing": "true", inert: "" } : {})}
    >
      <TitleBar project={project} {...bar} />
      {project ? (
        <>
          <ProjectHeader projectId={project.id} onEdit={editProject} />
          <main className="flex min-h-0 flex-1 flex-col bg-shell">
            <TabBar />
            <div className="min-h-0 flex-1">{screen}</div>
          </main>
        </>
      ) : (
        <HomeView onNewProject={newProject} onEditProject={editProjectById} />
      )}

      {project && serviceRequest && (
        <ServiceEditorDialog
          projectId={project.id}
          request={serviceRequest}
          onClose={() => setServiceRequest(null)}
          onDelete={(service) => {
            setServiceRequest(null);
            setDeletingService(service);
          }}
        />
      )}
      {deletingService && (
        <ConfirmDialog
          title="Delete service?"
          message={`This deletes "${deletingService.name}". If it is running it will be stopped.`}
          onConfirm={() => {
            actions.deleteService(deletingService.id);
            setDeletingService(null);
          }}
          onCancel={() => setDeletingService(null)}
        />
      )}
      {createRequest && (
        <ProjectEditorDialog
          title="Create project"
          initialName={createRequest.name}
          onCreate={(fields) => actions.addProject(fields)}
          onClose={() => setCreateRequest(null)}
        />
      )}
      {editing && (
        <ProjectEditorDialog
          title="Edit project"
          projectId={editing.id}
          initialName={editing.name}
          initialDescription={editing.description}
          initialBanner={bannerOf(editing)}
          onSave={(fields) => actions.updateProject(editing.id, fields)}
          onDelete={() => {
            setDeletingProject(editing);
            setEditing(null);
          }}
          onClose={() => setEditing(null)}
        />
      )}
      {deletingProject && (
        <ConfirmDialog
          title="Delete project?"
          message={`This deletes "${deletingProject.name}" and its ${services.filter((s) => s.project_id === deletingProject.id).length} service(s). Running processes will be stopped.`}
          onConfirm={() => {
            actions.deleteProject(deletingProject.id);
            setDeletingProject(null);
          }}
          onCancel={() => setDeletingProject(null)}
        />
      )}
      {dialog === "mcp" && <McpDialog onClose={() => setDialog(null)} />}
      {dialog === "settings" && <SettingsDialog onClose={() => setDialog(null)} />}
      {dialog === "shortcuts" && <ShortcutsDialog onClose={() => setDialog(null)} />}
      <ErrorDialog />
    </div>
  );
}
