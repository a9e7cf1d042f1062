// What the browser runs share: a static server for the built page on
// 127.0.0.1, Debian's chromium through playwright-core, and pages with the
// scripted stand-in of the program's bridge injected at document start.
import { createServer } from "node:http";
import { mkdtempSync, readFileSync, rmSync, statSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";
import { chromium } from "playwright-core";
import { installStandIn } from "../test/standIn.js";

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
};

// The policy the program serves the page with, so the page is tried under it.
export const CSP =
  "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; " +
  "connect-src 'self'; object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'";

export function serve(dist) {
  const root = resolve(dist);
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname));
    const file = join(root, path === "/" ? "index.html" : path);
    try {
      if (!file.startsWith(root) || !statSync(file).isFile()) throw new Error("not found");
      res.writeHead(200, {
        "content-type": TYPES[extname(file)] ?? "application/octet-stream",
        "content-security-policy": CSP,
      });
      res.end(readFileSync(file));
    } catch {
      res.writeHead(404, { "content-type": "text/plain" });
      res.end("not found");
    }
  });
  return new Promise((ok) =>
    server.listen(0, "127.0.0.1", () =>
      ok({ url: `http://127.0.0.1:${server.address().port}/`, close: () => server.close() }),
    ),
  );
}

export async function launch() {
  const profile = mkdtempSync(join(tmpdir(), "harbrine-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.HARBRINE_CHROMIUM ?? "/usr/bin/chromium",
    headless: true,
    timeout: 30000,
    args: [
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
    viewport: { width: 1280, height: 800 },
  });
  context.setDefaultTimeout(10000);
  return {
    context,
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/** Opens the page with the stand-in scripted by `scenario`, and waits for the fonts. */
export async function openPage(context, url, scenario, { viewport, colorScheme = "dark" } = {}) {
  const page = await context.newPage();
  if (viewport) await page.setViewportSize(viewport);
  await page.emulateMedia({ colorScheme, reducedMotion: "reduce" });
  await page.addInitScript({ content: `(${installStandIn.toString()})(window, ${JSON.stringify(scenario)});` });
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => {
    if (/Content Security Policy/i.test(m.text())) errors.push(m.text());
    // The window refuses the theme call by design; the page only logs it.
    if (m.type() === "error" && !m.text().startsWith("set window theme:")) errors.push(m.text());
  });
  await page.goto(url, { waitUntil: "load", timeout: 15000 });
  await page.evaluate(() => document.fonts.load('12.5px "IBM Plex Mono"').then(() => document.fonts.ready));
  return { page, errors };
}
