// Home with 200 projects of 5 services each, in chromium against the scripted
// bridge: the time until the tiles are painted, then the Grid/List switch and
// a resize across every list tier, with no long animation frame over 50 ms.
// Usage: node bench/home.mjs <dist>
import { resolve } from "node:path";
import { launch, openPage, serve } from "../e2e/harness.mjs";
import { machine, painted, startRecording, stopRecording } from "./frames.mjs";

const dist = resolve(process.argv[2] ?? "dist");
const PROJECTS = 200;
const GOALS = { longFrame: 50 };
// Window widths (px) whose list falls in each tier at text scale 1, widest first.
const WIDTHS = [1600, 1000, 860, 760, 600, 1280];

const server = await serve(dist);
const browser = await launch();
let first;
const steps = [];
try {
  // When the last tile first reaches a frame, measured from the navigation.
  await browser.context.addInitScript(() => {
    const look = () => {
      if (document.querySelectorAll("[data-tile]").length > 200) {
        requestAnimationFrame(() => (window.__tilesPainted = performance.now()));
        return;
      }
      requestAnimationFrame(look);
    };
    requestAnimationFrame(look);
  });
  const opened = await openPage(browser.context, server.url, machine({ projects: PROJECTS, services: 5 }), {
    viewport: { width: 1280, height: 800 },
  });
  const p = opened.page;
  await p.waitForFunction(() => window.__tilesPainted !== undefined, null, { timeout: 30000 });
  first = await p.evaluate(() => ({
    tiles: window.__tilesPainted,
    fcp: performance.getEntriesByName("first-contentful-paint")[0]?.startTime ?? null,
    count: document.querySelectorAll("[data-tile]").length,
  }));

  const step = async (name, body) => {
    await startRecording(p);
    const t0 = Date.now();
    await body();
    await painted(p);
    const figures = await stopRecording(p);
    steps.push({ name, ms: Date.now() - t0, ...figures });
  };
  await step("Grid to List", async () => {
    await p.getByRole("radio", { name: "List" }).click();
    await p.waitForSelector("[data-project-list]");
  });
  await step("resize across the tiers (list)", async () => {
    for (const width of WIDTHS) {
      await p.setViewportSize({ width, height: 800 });
      await painted(p);
    }
  });
  await step("List to Grid", async () => {
    await p.getByRole("radio", { name: "Grid" }).click();
    await p.waitForFunction((n) => document.querySelectorAll("[data-tile]").length > n, PROJECTS);
  });
  await step("resize (tiles)", async () => {
    for (const width of WIDTHS) {
      await p.setViewportSize({ width, height: 800 });
      await painted(p);
    }
  });
  await p.close();
} finally {
  await browser.close();
  server.close();
}

console.log(`home: ${PROJECTS} projects of 5 services, ${first.count} tiles`);
console.log(
  `  first contentful paint ${first.fcp?.toFixed(0) ?? "n/a"} ms; the tiles painted ${first.tiles.toFixed(0)} ms after navigation`,
);
for (const s of steps)
  console.log(
    `  ${s.name}: ${s.ms} ms, ${s.frames} frames, worst interval ${s.worst.toFixed(1)} ms, ` +
      (s.loafSupported
        ? `long animation frames over ${GOALS.longFrame} ms: ${s.longFrames} (longest ${s.longest.toFixed(0)} ms)`
        : "long animation frames not reported"),
  );
if (process.env.BENCH_DEBUG) for (const s of steps) console.log(s.name, JSON.stringify(s.detail));
const met = steps.every((s) => s.loafSupported && s.longFrames === 0);
console.log(`bench: home ${met ? "goals met" : "goals MISSED"}`);
process.exit(met ? 0 : 1);
