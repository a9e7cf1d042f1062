// The action log pane under load, in chromium: 2,000 lines a second for 30 s
// (160 lines every 80 ms, against the 2,000-entry cap), measuring the frame
// intervals and long animation frames; and the brotli size of the page's
// script and stylesheet. Usage: node bench/log-pane.mjs <dist> [seconds];
// BENCH_DEBUG=1 prints where the first long frames spent their time.
import { readdirSync, readFileSync } from "node:fs";
import { join, resolve } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";
import { launch, openPage, serve } from "../e2e/harness.mjs";
import { actionLogScenario } from "../e2e/scenario.mjs";

const dist = resolve(process.argv[2] ?? "dist");
const seconds = Number(process.argv[3] ?? 30);
const GOALS = { median: 17, p95: 34, longFrame: 50, brotliKB: 200 };

const assets = readdirSync(join(dist, "assets")).filter((f) => /\.(js|css)$/.test(f));
const brotli = assets.reduce(
  (sum, f) =>
    sum +
    brotliCompressSync(readFileSync(join(dist, "assets", f)), { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } })
      .length,
  0,
);

const server = await serve(dist);
const browser = await launch();
let figures;
try {
  // The capture surface "ledger-action" runs the seeded action and opens its log tab.
  const base = actionLogScenario();
  const { page } = await openPage(browser.context, server.url, base, { viewport: { width: 1280, height: 800 } });
  await page.waitForSelector(".log-body", { timeout: 10000 });
  figures = await page.evaluate(async (ms) => {
    const frames = [];
    const long = [];
    let observer = null;
    try {
      observer = new PerformanceObserver((list) => {
        for (const e of list.getEntries()) {
          long.push(e.duration);
          if (e.duration > 50 && window.__loafSample === undefined) window.__loafSample = [];
          if (e.duration > 50 && window.__loafSample.length < 5)
            window.__loafSample.push({
              d: e.duration,
              script: e.renderStart ? e.renderStart - e.startTime : null,
              layout: e.styleAndLayoutStart ? e.startTime + e.duration - e.styleAndLayoutStart : null,
              scripts: e.scripts.map((x) => [x.invoker, Math.round(x.duration)]),
            });
        }
      });
      observer.observe({ type: "long-animation-frame", buffered: false });
    } catch {
      observer = null;
    }
    let running = true;
    const tick = (t) => {
      frames.push(t);
      if (running) requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
    const sent = await window.__standIn.streamLogs("a-import", 160, 80, ms);
    running = false;
    await new Promise((r) => setTimeout(r, 200));
    observer?.disconnect();
    const intervals = frames
      .slice(1)
      .map((t, i) => t - frames[i])
      .sort((a, b) => a - b);
    const at = (q) => intervals[Math.min(intervals.length - 1, Math.floor(q * intervals.length))];
    return {
      sent,
      rows: document.querySelectorAll(".log-body .log-line").length,
      following: ![...document.querySelectorAll("button")].some((b) => b.textContent === "Jump to latest"),
      frames: intervals.length,
      median: at(0.5),
      p95: at(0.95),
      worst: intervals.at(-1),
      loafSupported: observer !== null,
      longFrames: long.filter((d) => d > 50).length,
      longest: long.length ? Math.max(...long) : 0,
      sample: window.__loafSample,
    };
  }, seconds * 1000);
} finally {
  await browser.close();
  server.close();
}

const f = figures;
console.log(
  `log pane: ${f.sent} lines in ${seconds} s, ${f.rows} rows in view, ${f.frames} frames, ${f.following ? "following the newest line" : "NOT following"}`,
);
console.log(
  `  frame interval median ${f.median.toFixed(1)} ms (goal ≤ ${GOALS.median}), p95 ${f.p95.toFixed(1)} ms (goal ≤ ${GOALS.p95}), worst ${f.worst.toFixed(1)} ms`,
);
console.log(
  f.loafSupported
    ? `  long animation frames over ${GOALS.longFrame} ms: ${f.longFrames} (longest ${f.longest.toFixed(0)} ms; goal none)`
    : "  long animation frames: not reported by this chromium",
);
if (process.env.BENCH_DEBUG) console.log(JSON.stringify(f.sample, null, 1));
console.log(`  script + stylesheet, brotli: ${(brotli / 1024).toFixed(1)} KB (goal ≤ ${GOALS.brotliKB} KB)`);
const met =
  f.median <= GOALS.median &&
  f.p95 <= GOALS.p95 &&
  f.longFrames === 0 &&
  brotli / 1024 <= GOALS.brotliKB &&
  f.following;
console.log(`bench: log pane ${met ? "goals met" : "goals MISSED"}`);
process.exit(met ? 0 : 1);
