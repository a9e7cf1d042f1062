// A project's overview with 100 service cards, in chromium against the
// scripted bridge: every second each service gets a new status (a few move
// between starting and running) and all get new metrics, for 30 s, measuring
// the frame intervals and long animation frames.
// Usage: node bench/overview.mjs <dist> [seconds]
import { resolve } from "node:path";
import { launch, openPage, serve } from "../e2e/harness.mjs";
import { machine, startRecording, stopRecording } from "./frames.mjs";

const dist = resolve(process.argv[2] ?? "dist");
const seconds = Number(process.argv[3] ?? 30);
const CARDS = 100;
const GOALS = { median: 17, p95: 34, longFrame: 50 };

const server = await serve(dist);
const browser = await launch();
let figures;
let cards;
try {
  const { page } = await openPage(
    browser.context,
    server.url,
    machine({ projects: 1, services: CARDS, lastProject: "p-0", allRunning: true }),
    { viewport: { width: 1440, height: 900 } },
  );
  await page.waitForFunction((n) => document.querySelectorAll("[data-card]").length === n, CARDS, { timeout: 20000 });
  await startRecording(page);
  cards = await page.evaluate(
    async ({ n, ms }) => {
      const stand = window.__standIn;
      let revision = 10;
      let tick = 0;
      await new Promise((done) => {
        const started = Date.now();
        const timer = setInterval(() => {
          tick++;
          revision++;
          const metrics = {};
          for (let s = 0; s < n; s++) {
            const id = `s-0-${s}`;
            const starting = s % 33 === tick % 33;
            stand.emit("service-status", {
              service_id: id,
              generation: 1,
              revision,
              process_status: "running",
              config_matches: true,
              status: starting ? "starting" : "running",
              exit_code: null,
              readiness: null,
              failure: null,
              conflict: null,
              recovery: null,
            });
            metrics[id] = { cpu: ((s + tick) % 50) / 3, mem_bytes: (120 + ((s * 13 + tick) % 300)) * 1048576 };
          }
          stand.emit("service-metrics", { metrics });
          if (Date.now() - started >= ms) {
            clearInterval(timer);
            done();
          }
        }, 1000);
      });
      return document.querySelectorAll("[data-card]").length;
    },
    { n: CARDS, ms: seconds * 1000 },
  );
  figures = await stopRecording(page);
} finally {
  await browser.close();
  server.close();
}

const f = figures;
console.log(
  `overview: ${cards} cards, status and metrics of every service each second for ${seconds} s, ${f.frames} frames`,
);
console.log(
  `  frame interval median ${f.median.toFixed(1)} ms (goal ≤ ${GOALS.median}), p95 ${f.p95.toFixed(1)} ms (goal ≤ ${GOALS.p95}), worst ${f.worst.toFixed(1)} ms`,
);
console.log(
  f.loafSupported
    ? `  long animation frames over ${GOALS.longFrame} ms: ${f.longFrames} (longest ${f.longest.toFixed(0)} ms; goal none)`
    : "  long animation frames: not reported by this chromium",
);
if (process.env.BENCH_DEBUG) console.log(JSON.stringify(f.detail));
const met = f.median <= GOALS.median && f.p95 <= GOALS.p95 && f.loafSupported && f.longFrames === 0;
console.log(`bench: overview ${met ? "goals met" : "goals MISSED"}`);
process.exit(met ? 0 : 1);
