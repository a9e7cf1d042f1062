// What the page benchmarks share: a machine of many projects for the scripted
// bridge, and an in-page recorder of frame intervals and long animation frames.
const EPOCH = "0b5e7c1a-52c4-4d5e-9d3a-7a0f3c2d1e00";
const FRAMEWORKS = ["react", "nextjs", "express", "python", "astro", "vue"];

export const status = (id, s, revision = 1) => ({
  service_id: id,
  generation: 1,
  revision,
  process_status: s,
  config_matches: true,
  status: s,
  exit_code: null,
  readiness: null,
  failure: null,
  conflict: null,
  recovery: null,
});

/** `projects` projects of `services` services each, every third service running (or all of them). */
export function machine({
  projects,
  services,
  lastProject = null,
  projectView = "tiles",
  textScale = 1,
  allRunning = false,
}) {
  const ps = [];
  const ss = [];
  const statuses = {};
  const metrics = {};
  const history = {};
  const frameworks = {};
  for (let p = 0; p < projects; p++) {
    const pid = `p-${p}`;
    ps.push({
      id: pid,
      name: `Project ${String(p).padStart(3, "0")}`,
      description: `Services of team ${p % 17}, with a description long enough to wrap.`,
      logo: null,
      checks: [],
      actions: [],
      action_groups: [],
      links: [],
      collapsed: [],
      banner: ["dusk", "ember", "moss", "tide", "slate"][p % 5],
    });
    history[pid] = Array.from({ length: 30 }, (_, i) => ((i * 7 + p) % 23) * 1.5);
    for (let s = 0; s < services; s++) {
      const id = `s-${p}-${s}`;
      const path = `/srv/team-${p}/svc-${s}`;
      ss.push({ id, project_id: pid, name: `svc-${s}`, path, command: "npm run dev", readiness: null });
      frameworks[path] = FRAMEWORKS[(p + s) % FRAMEWORKS.length];
      if (allRunning || (p + s) % 3 === 0) {
        statuses[id] = status(id, "running");
        metrics[id] = { cpu: ((p + s) % 40) / 2, mem_bytes: (100 + ((p * 7 + s) % 400)) * 1048576 };
      }
    }
  }
  return {
    commands: {
      load_config_snapshot: {
        config: {
          projects: ps,
          services: ss,
          display: { text_scale: textScale, flavour: "dark", project_view: projectView },
          last_project_id: lastProject,
        },
        store_epoch: EPOCH,
        revision: "1",
      },
      save_config_snapshot: { store_epoch: EPOCH, revision: "2", ui_write_id: "x" },
      get_statuses: statuses,
      get_ports: {},
      get_metrics: metrics,
      get_cpu_history: history,
      get_action_runs: {},
      runner_sessions: [],
      get_service_logs: [],
      detect_frameworks: frameworks,
      read_project_logo: null,
      site_capture_surface: null,
      update_state: { kind: "idle", revision: 1 },
      diagnostics_frontend_event: null,
    },
  };
}

/** Installs, in the page, a recorder of frame times and long animation frames. */
export async function startRecording(page) {
  await page.evaluate(() => {
    const rec = { frames: [], long: [], detail: [], running: true, supported: false };
    window.__frames = rec;
    try {
      rec.observer = new PerformanceObserver((list) => {
        for (const e of list.getEntries()) {
          rec.long.push(e.duration);
          if (e.duration > 50)
            rec.detail.push({
              d: Math.round(e.duration),
              block: Math.round(e.blockingDuration ?? 0),
              render: e.renderStart ? Math.round(e.startTime + e.duration - e.renderStart) : null,
              layout: e.styleAndLayoutStart ? Math.round(e.startTime + e.duration - e.styleAndLayoutStart) : null,
              scripts: e.scripts.map((x) => `${x.invoker}:${Math.round(x.duration)}`),
            });
        }
      });
      rec.observer.observe({ type: "long-animation-frame", buffered: false });
      rec.supported = true;
    } catch {
      rec.supported = false;
    }
    const tick = (t) => {
      rec.frames.push(t);
      if (rec.running) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  });
}

/** Stops the recorder and returns its figures. */
export async function stopRecording(page) {
  return page.evaluate(async () => {
    const rec = window.__frames;
    await new Promise((r) => setTimeout(r, 200));
    rec.running = false;
    rec.observer?.disconnect();
    const intervals = rec.frames
      .slice(1)
      .map((t, i) => t - rec.frames[i])
      .sort((a, b) => a - b);
    const at = (q) => intervals[Math.min(intervals.length - 1, Math.floor(q * intervals.length))] ?? 0;
    return {
      frames: intervals.length,
      median: at(0.5),
      p95: at(0.95),
      worst: intervals.at(-1) ?? 0,
      loafSupported: rec.supported,
      longFrames: rec.long.filter((d) => d > 50).length,
      longest: rec.long.length ? Math.max(...rec.long) : 0,
      detail: rec.detail,
    };
  });
}

/** Waits for two animation frames, so what was changed has been painted. */
export const painted = (page) =>
  page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
