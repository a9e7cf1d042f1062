// The page in Debian's chromium against the scripted stand-in: screenshots of
// the home and service views in both flavours at text scale 1 and 1.5, the
// layout of the title and tab bars, and the road from a home chip to a live
// service terminal. Usage: node e2e/run.mjs <dist> [screenshot folder]
import { mkdirSync } from "node:fs";
import { join, resolve } from "node:path";
import { launch, openPage, serve } from "./harness.mjs";
import { actionLogScenario, scenario } from "./scenario.mjs";
import { formChecks } from "./forms.mjs";
import { updateChecks } from "./updates.mjs";
import { dialogChecks } from "./dialogs.mjs";

const dist = resolve(process.argv[2] ?? "dist");
const shots = resolve(process.argv[3] ?? "e2e-shots");
mkdirSync(shots, { recursive: true });

const results = [];
// HARBRINE_E2E_ONLY=text runs only the checks whose names contain it.
const only = process.env.HARBRINE_E2E_ONLY;
async function check(name, body) {
  if (only && !name.includes(only)) return;
  try {
    await body();
    results.push({ name, ok: true });
  } catch (error) {
    results.push({ name, ok: false, error });
    console.log(`FAIL ${name}: ${error?.stack ?? error}`);
  }
}
function expect(cond, message) {
  if (!cond) throw new Error(message);
}
const near = (a, b, tolerance = 1) => Math.abs(a - b) <= tolerance;

const server = await serve(dist);
const browser = await launch();
const watchdog = setTimeout(() => {
  console.log("browser: FAILED, the run took longer than 480 s");
  process.exit(1);
}, 480000);

try {
  for (const flavour of ["dark", "light"]) {
    for (const textScale of [1, 1.5]) {
      const tag = `${flavour}-${textScale}`;
      await check(`home ${tag}`, async () => {
        const { page, errors } = await openPage(browser.context, server.url, scenario({ flavour, textScale }));
        await page.waitForSelector("[data-tile]");
        await page.waitForFunction(
          () =>
            document.querySelector("img[data-logo]")?.complete &&
            document.querySelectorAll("img[data-framework-mark]").length === 4,
          null,
          { timeout: 5000 },
        );
        await page.screenshot({ path: join(shots, `home-${tag}.png`) });
        const marks = await page.evaluate(() => ({
          next: document.querySelector('[data-framework="nextjs"]')?.getAttribute("data-framework-ink"),
          drawn: [...document.querySelectorAll("img[data-framework-mark], img[data-logo]")].every(
            (i) => i.naturalWidth > 0,
          ),
          slot: document.querySelector("[data-framework-slot]")?.getBoundingClientRect().width,
        }));
        expect(marks.next === (flavour === "dark" ? "FFFFFF" : "000000"), `the Next.js mark is drawn in ${marks.next}`);
        expect(marks.drawn, "every mark and the stored logo decode");
        expect(near(marks.slot, 28 * textScale), `a service without a mark keeps a ${marks.slot} px slot`);
        const facts = await page.evaluate(() => ({
          flavour: document.documentElement.getAttribute("data-flavour"),
          scale: getComputedStyle(document.documentElement).getPropertyValue("--text-scale").trim(),
          tiles: document.querySelectorAll("[data-tile]").length,
          platform: document.documentElement.getAttribute("data-platform"),
        }));
        expect(facts.flavour === flavour, `data-flavour is ${facts.flavour}`);
        expect(facts.scale === String(textScale), `--text-scale is ${facts.scale}`);
        expect(facts.tiles === 4, `${facts.tiles} tiles (three projects and the create tile)`);
        expect(facts.platform === "linux", `data-platform is ${facts.platform}`);
        expect(errors.length === 0, `page errors: ${errors.join("; ")}`);
        await page.close();
      });

      await check(`service ${tag}`, async () => {
        const { page, errors } = await openPage(browser.context, server.url, scenario({ flavour, textScale }));
        await page.getByRole("button", { name: "api", exact: true }).click();
        await page.waitForSelector('[data-terminal="s-api"] .xterm-rows');
        await page.waitForFunction(
          () => document.querySelector(".xterm-rows")?.textContent?.includes("payment provider"),
          null,
          { timeout: 10000 },
        );
        await page.screenshot({ path: join(shots, `service-${tag}.png`) });
        const bg = await page.evaluate(
          () => getComputedStyle(document.querySelector(".xterm-viewport")).backgroundColor,
        );
        expect(bg === "rgb(5, 6, 8)", `the terminal stays dark in every flavour, got ${bg}`);
        const rows = await page.evaluate(() => {
          const bar = document.querySelector('[data-bar="log pane"]');
          const fade = parseFloat(getComputedStyle(bar, "::before").height);
          return {
            fadeEnd: bar.getBoundingClientRect().top + fade,
            first: document.querySelector(".xterm-rows > div").getBoundingClientRect().top,
          };
        });
        expect(
          rows.first >= rows.fadeEnd - 0.5,
          `the first row (${rows.first}) starts below the fade (${rows.fadeEnd})`,
        );
        expect(errors.length === 0, `page errors: ${errors.join("; ")}`);
        await page.close();
      });
    }
  }

  for (const flavour of ["dark", "light"]) {
    for (const textScale of [1, 1.5]) {
      await check(`header with folded links ${flavour}-${textScale}`, async () => {
        const { page, errors } = await openPage(
          browser.context,
          server.url,
          scenario({ flavour, textScale, lastProject: "p-harbor" }),
          { viewport: { width: 900, height: 600 } },
        );
        await page.waitForSelector("[data-project-header] [data-links]");
        const more = page.locator("[data-links] button", { hasText: /^\+\d+ more$/ });
        await more.waitFor({ timeout: 5000 });
        await page.screenshot({
          path: join(shots, `header-${flavour}-${textScale}.png`),
          clip: { x: 0, y: 0, width: 900, height: 260 },
        });
        const folded = await page.evaluate(() => {
          const row = document.querySelector("[data-links]");
          const right = Math.max(...[...row.children].map((c) => c.getBoundingClientRect().right));
          return {
            shown: row.querySelectorAll("[data-link]").length,
            right,
            edge: row.getBoundingClientRect().right,
            probe: row.querySelector("[data-measure-more]") !== null,
          };
        });
        const ports = await page.evaluate(() =>
          [...document.querySelectorAll("[data-ports] button")].map((b) => b.getAttribute("aria-label")),
        );
        expect(
          JSON.stringify(ports) ===
            JSON.stringify([
              "Copy http://127.0.0.1:8080",
              "Open http://127.0.0.1:8080",
              "Copy postgresql://127.0.0.1:5432",
            ]),
          `port buttons ${ports}`,
        );
        const text = await more.textContent();
        expect(
          folded.shown >= 1 && folded.shown < 10 && text === `+${10 - folded.shown} more`,
          `${folded.shown} links and ${text}`,
        );
        expect(
          folded.right <= folded.edge + 0.5 && !folded.probe,
          `the folded row stays inside (${folded.right} of ${folded.edge})`,
        );
        await more.click();
        const fewer = page.getByRole("button", { name: "Fewer" });
        await fewer.waitFor({ timeout: 5000 });
        expect((await page.locator("[data-links] [data-link]").count()) === 10, "expanded shows all ten");
        await fewer.click();
        await page.setViewportSize({ width: 1600, height: 600 });
        await page.waitForFunction(
          (n) => document.querySelectorAll("[data-links] [data-link]").length > n,
          folded.shown,
          { timeout: 5000 },
        );
        expect(errors.length === 0, `page errors: ${errors.join("; ")}`);
        await page.close();
      });
    }
  }

  for (const flavour of ["dark", "light"]) {
    for (const textScale of [1, 1.5]) {
      await check(`settings and shortcuts ${flavour}-${textScale}`, async () => {
        const { page, errors } = await openPage(browser.context, server.url, scenario({ flavour, textScale }));
        await page.waitForSelector("[data-tile]");
        await page.getByRole("button", { name: "Options" }).click();
        await page.getByRole("button", { name: "Settings" }).click();
        const settings = page.getByRole("dialog", { name: "Settings" });
        await settings.locator("#settings-editor:enabled").waitFor({ timeout: 5000 });
        await page.screenshot({ path: join(shots, `settings-${flavour}-${textScale}.png`) });
        const box = await settings.boundingBox();
        expect(box.y >= 0 && box.y + box.height <= 800, `the Settings dialog fits the window (${box.y}+${box.height})`);
        await page.keyboard.press("Escape");
        await page.getByRole("button", { name: "Options" }).click();
        await page.getByRole("button", { name: "Keyboard shortcuts" }).click();
        await page.getByRole("dialog", { name: "Keyboard shortcuts" }).waitFor({ timeout: 5000 });
        await page.screenshot({ path: join(shots, `shortcuts-${flavour}-${textScale}.png`) });
        expect(errors.length === 0, `page errors: ${errors.join("; ")}`);
        await page.close();
      });
    }
  }

  for (const flavour of ["dark", "light"]) {
    for (const textScale of [1, 1.5]) {
      const tag = `${flavour}-${textScale}`;
      await check(`home list ${tag}`, async () => {
        const { page, errors } = await openPage(
          browser.context,
          server.url,
          scenario({ flavour, textScale, projectView: "list" }),
        );
        const list = page.locator("[data-project-list]");
        await list.waitFor({ timeout: 5000 });
        await page.waitForFunction(
          () => document.querySelector("[data-project-list]").dataset.listCh !== "unmeasured",
          null,
          { timeout: 5000 },
        );
        const { cell, chrome } = await page.evaluate(() => {
          const el = document.querySelector("[data-project-list]");
          return { cell: el.clientWidth / Number(el.dataset.listCh), chrome: window.innerWidth - el.clientWidth };
        });
        for (const [cells, tier] of [
          [90, "no-desc"],
          [80, "no-mem"],
          [60, "no-band"],
          [50, "no-band"],
        ]) {
          await page.setViewportSize({ width: Math.round(cells * cell + chrome), height: 600 });
          await page.waitForFunction(
            ({ n, t }) => {
              const el = document.querySelector("[data-project-list]");
              return Math.abs(Number(el.dataset.listCh) - n) < 1.5 && el.dataset.listTier === t;
            },
            { n: cells, t: tier },
            { timeout: 5000 },
          );
          const m = await page.evaluate(() => {
            const el = document.querySelector("[data-project-list]");
            const rows = [...el.querySelectorAll("[data-project-row]")];
            return {
              ch: Number(el.dataset.listCh),
              names: rows.map((r) => r.querySelector("button").textContent),
              spill: rows.some((r) => r.scrollWidth > r.clientWidth + 1),
              bands: [...el.querySelectorAll("[data-band]")].filter((b) => b.checkVisibility()).length,
              // The lowest bars sit at the bottom of the glyph box: no box may be cut by a clipping parent.
              clipped: [...el.querySelectorAll("[data-band] span")].filter((s) => {
                const r = s.getBoundingClientRect();
                for (let a = s.parentElement; a && a !== el; a = a.parentElement) {
                  if (getComputedStyle(a).overflowY === "visible") continue;
                  const b = a.getBoundingClientRect();
                  if (r.top < b.top - 0.5 || r.bottom > b.bottom + 0.5) return true;
                }
                return false;
              }).length,
              idle: [...rows].find((r) => r.textContent.includes("Docs site"))?.querySelector("[data-band]")
                ?.textContent,
            };
          });
          expect(Math.abs(m.ch - cells) < 1.5, `the list measures ${m.ch} cells for ${cells}`);
          expect(
            JSON.stringify(m.names) === JSON.stringify(["Docs site", "Harbor API", "Ledger"]),
            `rows sorted by name: ${m.names}`,
          );
          expect(!m.spill, `a row spills at ${cells} cells`);
          expect(m.bands > 0 === (tier !== "no-band"), `trend column at ${cells} cells`);
          expect(m.clipped === 0, `${m.clipped} runs of trend bars are clipped at ${cells} cells`);
          if (m.bands > 0) expect(m.idle === "▁".repeat(16), `an idle project's trend reads ${m.idle}`);
          await page.screenshot({ path: join(shots, `home-list-${tag}-${cells}.png`) });
        }
        expect(errors.length === 0, `page errors: ${errors.join("; ")}`);
        await page.close();
      });

      await check(`overview cards, actions, editor, MCP and menus ${tag}`, async () => {
        const { page, errors } = await openPage(
          browser.context,
          server.url,
          scenario({ flavour, textScale, lastProject: "p-harbor" }),
          { viewport: { width: 1280, height: 1500 } },
        );
        await page.waitForSelector('[data-card][data-state="crashed"]');
        const states = await page.evaluate(() =>
          [...document.querySelectorAll("[data-card]")].map((c) => c.dataset.state),
        );
        expect(
          JSON.stringify(states) === JSON.stringify(["crashed", "starting", "running"]),
          `cards in order ${states}`,
        );
        const crashedCard = page.locator('[data-card][data-state="crashed"]');
        await crashedCard.locator("[data-crash-disclosure]").click();
        await page.screenshot({ path: join(shots, `overview-${tag}.png`) });
        const crash = await crashedCard.evaluate((c) => ({
          buttons: [...c.querySelectorAll("[data-crash-actions] button")].map((b) => b.textContent),
          line: c.querySelector("[data-card-head]").parentElement.textContent,
          details: c.querySelector("[data-crash-details]").textContent,
        }));
        expect(
          crash.buttons.join("|") === "Use existing|Stop & start|View logs|Details ⌃",
          `crash buttons ${crash.buttons}`,
        );
        expect(crash.line.includes("Port 9400 is already in use"), `crash line ${crash.line}`);
        expect(crash.details.includes("node · PID 5120 · /srv/harbor/worker"), `details ${crash.details}`);
        const boxes = await page.evaluate(() =>
          [...document.querySelectorAll("[data-card]")].map((c) => {
            const b = c.getBoundingClientRect();
            return { w: b.width, spill: c.scrollWidth > c.clientWidth + 1 };
          }),
        );
        expect(
          boxes.every((b) => !b.spill),
          "no card spills",
        );

        // Arranging: drag a chip past the threshold, screenshot, drop it on a new group.
        await page.getByRole("button", { name: "Arrange Actions", exact: true }).click();
        const chip = page.locator('[data-action-chip="a-seed"]');
        const at = await chip.boundingBox();
        await page.mouse.move(at.x + 10, at.y + at.height / 2);
        await page.mouse.down();
        await page.mouse.move(at.x + 60, at.y + at.height / 2 + 30, { steps: 4 });
        await page.locator("[data-drop-new]").waitFor({ timeout: 5000 });
        const target = await page.locator("[data-drop-new]").boundingBox();
        await page.mouse.move(target.x + target.width / 2, target.y + target.height / 2, { steps: 4 });
        await page.screenshot({ path: join(shots, `arranging-drag-${tag}.png`) });
        await page.mouse.up();
        const field = page.getByLabel("Group name");
        await field.waitFor({ timeout: 5000 });
        expect((await field.inputValue()) === "Action 3", "the new group is Action 3");
        await page.keyboard.type("Data");
        await page.keyboard.press("Enter");
        await page.screenshot({ path: join(shots, `arranging-${tag}.png`) });
        const groups = await page.evaluate(() =>
          [...document.querySelectorAll("[data-action-group]")].map((g) => g.getAttribute("aria-label")),
        );
        expect(JSON.stringify(groups) === JSON.stringify(["Actions", "Data", "Ship"]), `groups ${groups}`);
        expect((await page.locator("[data-drag-ghost]").count()) === 0, "the dragged copy is gone");

        // The editor of an arranged chip.
        await page.getByRole("button", { name: "Arrange Ship", exact: true }).click();
        await page.locator('[data-action-chip="a-deploy"]').click();
        const editor = page.getByRole("dialog", { name: "Edit action" });
        await editor.waitFor({ timeout: 5000 });
        await page.screenshot({ path: join(shots, `action-editor-${tag}.png`) });
        const edBox = await editor.boundingBox();
        expect(edBox.y >= 0 && edBox.y + edBox.height <= 1500, `the editor fits (${edBox.y}+${edBox.height})`);
        await page.keyboard.press("Escape");
        await page.keyboard.press("Escape");

        // MCP.
        await page.getByRole("button", { name: "Options" }).click();
        await page.getByRole("button", { name: "MCP", exact: true }).click();
        const mcp = page.getByRole("dialog", { name: "MCP" });
        await mcp.locator("#mcp-configuration").waitFor({ timeout: 5000 });
        await mcp.locator('[data-kind="mcp-copy"]').click();
        await mcp.locator('[data-copied="true"]').waitFor({ timeout: 5000 });
        await page.screenshot({ path: join(shots, `mcp-${tag}.png`) });
        const copied = await page.evaluate(() => window.__standIn.clipboard);
        expect(copied.length === 1 && copied[0].startsWith("[mcp_servers.harbrine]"), "Copy wrote the text");
        await page.keyboard.press("Escape");

        // The crashed menu.
        await page.getByRole("button", { name: "1 Crashed" }).click();
        await page.getByRole("group", { name: "Crashed services" }).waitFor({ timeout: 5000 });
        await page.screenshot({
          path: join(shots, `crashed-menu-${tag}.png`),
          clip: { x: 0, y: 0, width: 1280, height: 320 },
        });
        expect(errors.length === 0, `page errors: ${errors.join("; ")}`);
        await page.close();
      });

      await check(`overflow menu ${tag}`, async () => {
        const { page, errors } = await openPage(
          browser.context,
          server.url,
          scenario({ flavour, textScale, lastProject: "p-harbor", extraTabs: 8 }),
          { viewport: { width: 1000, height: 700 } },
        );
        await page.waitForSelector('[data-slot="overview"]');
        await page.evaluate(() => {
          for (let i = 0; i < 8; i++)
            window.__standIn.emit("service-log", {
              service_id: `s-extra-${i}`,
              lines: [{ stream: "stdout", text: `ready ${i}`, spans: [], ts: 0 }],
            });
        });
        for (let i = 0; i < 8; i++) {
          await page.getByRole("button", { name: "Overview", exact: true }).click();
          await page.getByRole("button", { name: `Open logs for extra-service-${i}`, exact: true }).click();
        }
        const more = page.locator('[data-bar="tabs"] button', { hasText: /^\+\d+ more$/ });
        await more.click();
        await page.getByRole("group", { name: "Tabs not shown" }).waitFor({ timeout: 5000 });
        await page.screenshot({
          path: join(shots, `overflow-menu-${tag}.png`),
          clip: { x: 0, y: 0, width: 1000, height: 420 },
        });
        expect(errors.length === 0, `page errors: ${errors.join("; ")}`);
        await page.close();
      });
    }
  }

  await formChecks({ check, expect, browser, server, shots });
  await updateChecks({ check, expect, browser, server, shots });
  await dialogChecks({ check, expect, browser, server, shots });

  for (const [flavour, textScale] of [
    ["dark", 1],
    ["light", 1.5],
  ]) {
    await check(`a service waiting for its web server ${flavour}-${textScale}`, async () => {
      const { page, errors } = await openPage(browser.context, server.url, scenario({ flavour, textScale }));
      await page.getByRole("button", { name: "web", exact: true }).click();
      const strip = page.locator("[data-readiness-detail]");
      await strip.waitFor({ timeout: 5000 });
      await page.screenshot({ path: join(shots, `readiness-${flavour}-${textScale}.png`) });
      const text = await strip.textContent();
      expect(
        text.includes("Waiting for a listener owned by this service") && text.includes("http://localhost:5173/"),
        `strip reads ${text}`,
      );
      expect(errors.length === 0, `page errors: ${errors.join("; ")}`);
      await page.close();
    });
  }

  await check("title and tab bar layout", async () => {
    for (const textScale of [1, 1.5]) {
      const { page } = await openPage(browser.context, server.url, scenario({ textScale, lastProject: "p-harbor" }));
      await page.waitForSelector('[data-bar="tabs"]');
      const m = await page.evaluate(() => {
        const box = (el) => el.getBoundingClientRect();
        const bar = document.querySelector('[data-bar="title bar"]');
        const tabs = document.querySelector('[data-bar="tabs"]');
        const name = bar.querySelector("h1");
        const controls = [...bar.querySelectorAll('[data-kind="window-control"]')].map((b) => box(b));
        const style = getComputedStyle(bar);
        return {
          bar: box(bar),
          tabs: box(tabs),
          name: box(name),
          controls,
          padL: parseFloat(style.paddingLeft),
          padR: parseFloat(style.paddingRight),
          floor: bar.dataset.nameFloor,
          names: bar.dataset.names,
          lockup: box(bar.querySelector('[data-lockup="title"]')),
          overview: box(tabs.querySelector('[data-tab="overview"]')),
          homeFolded: bar.querySelector('button[aria-label="Home"]') !== null,
          homeRight: box(
            [...bar.querySelectorAll("button")].find((b) => (b.getAttribute("aria-label") ?? b.textContent) === "Home"),
          ).right,
        };
      });
      const s = textScale;
      expect(near(m.bar.height, 38 * s), `title bar ${m.bar.height} px high at ${s}`);
      expect(near(m.tabs.height, 44 * s), `tab bar ${m.tabs.height} px high at ${s}`);
      expect(near(m.padL, 12 * s, 0.5) && m.padR === 0, `title bar padding ${m.padL}/${m.padR} at ${s}`);
      expect(
        m.controls.length === 3 && m.controls.every((c) => near(c.height, 38 * s)),
        "three window controls of the bar's height",
      );
      expect(near(m.controls[2].right, m.bar.right - 1), "Close sits at the right edge");
      expect(m.floor === "16", "name floor attribute");
      // At 1.5 the right cluster leaves fewer than 16 characters beside the
      // centre, so the name goes left and Home and Options fold to icons.
      if (s === 1)
        expect(
          near(m.name.left + m.name.width / 2, m.bar.left + m.bar.width / 2, 1),
          `project name centred (${m.name.left}+${m.name.width})`,
        );
      else
        expect(
          m.homeFolded && near(m.name.left, m.homeRight + 12 * s, 1),
          `project name left of centre after a folded Home (${m.name.left}, ${m.homeRight})`,
        );
      expect(m.lockup.left >= m.bar.left + 12 * s - 1, "the mark keeps the left padding");
      expect(m.overview.left >= m.tabs.left, "Overview leads the tab strip");
      await page.close();
    }
    // Home: no name, no Home button.
    const { page } = await openPage(browser.context, server.url, scenario({}));
    await page.waitForSelector("[data-tile]");
    const home = await page.evaluate(() => {
      const bar = document.querySelector('[data-bar="title bar"]');
      return {
        names: bar.dataset.names,
        heading: bar.querySelector("h1"),
        home: [...bar.querySelectorAll("button")].some((b) => b.textContent === "Home"),
      };
    });
    expect(home.names === "none" && home.heading === null && !home.home, "home title bar has no name and no Home");
    await page.close();
  });

  await check("a long name in a narrow window goes left and folds Home and Options", async () => {
    const long = "Harbor API with a very long name that cannot be centred here";
    const { page } = await openPage(
      browser.context,
      server.url,
      scenario({ lastProject: "p-harbor", projectName: long }),
      { viewport: { width: 700, height: 600 } },
    );
    await page.waitForSelector('[data-bar="tabs"]');
    await page.waitForFunction(
      () => document.querySelector('[data-bar="title bar"] button[aria-label="Home"]') !== null,
      null,
      { timeout: 5000 },
    );
    await page.setViewportSize({ width: 1600, height: 600 });
    await page.waitForFunction(
      () => [...document.querySelectorAll('[data-bar="title bar"] button')].some((b) => b.textContent === "Home"),
      null,
      { timeout: 5000 },
    );
    await page.close();
  });

  await check("tab overflow keeps the active tab and counts the hidden ones", async () => {
    const { page } = await openPage(browser.context, server.url, scenario({ lastProject: "p-harbor", extraTabs: 10 }), {
      viewport: { width: 900, height: 700 },
    });
    await page.waitForSelector('[data-slot="overview"]');
    // A running card's log preview opens its tab.
    await page.evaluate(() => {
      for (let i = 0; i < 10; i++)
        window.__standIn.emit("service-log", {
          service_id: `s-extra-${i}`,
          lines: [{ stream: "stdout", text: `ready ${i}`, spans: [], ts: 0 }],
        });
    });
    for (let i = 0; i < 10; i++) {
      await page.getByRole("button", { name: "Overview", exact: true }).click();
      await page.getByRole("button", { name: `Open logs for extra-service-${i}`, exact: true }).click();
    }
    const strip = await page.evaluate(() => {
      const tabs = document.querySelector('[data-bar="tabs"]');
      const more = [...tabs.querySelectorAll("button")].find((b) => /^\+\d+ more$/.test(b.textContent));
      return {
        shown: [...tabs.querySelectorAll("[data-tab]")].map((t) => t.dataset.tab),
        more: more?.textContent ?? null,
        right: tabs.getBoundingClientRect().right,
        last: [...tabs.children].reduce((r, c) => Math.max(r, c.getBoundingClientRect().right), 0),
      };
    });
    expect(strip.shown.includes("s-extra-9"), `the active tab is shown: ${strip.shown}`);
    const hidden = 10 - (strip.shown.length - 1);
    expect(hidden > 0 && strip.more === `+${hidden} more`, `overflow counts ${hidden}: ${strip.more}`);
    expect(strip.last <= strip.right + 0.5, "nothing spills past the strip");
    await page.screenshot({ path: join(shots, "tabs-overflow.png") });
    // Closing hidden tabs from the menu closes the menu once nothing is hidden
    // (the freed overflow button may make room for the last of them).
    await page.getByRole("button", { name: strip.more }).click();
    const group = page.getByRole("group", { name: "Tabs not shown" });
    for (let i = 0; i < hidden && (await group.count()) > 0; i++)
      await group.locator('button[data-kind="dismissal"]').first().click();
    await page.waitForFunction(() => !document.querySelector('[role="group"][aria-label="Tabs not shown"]'), null, {
      timeout: 5000,
    });
    await page.close();
  });

  await check("a narrow service bar folds only its view-changing buttons", async () => {
    const { page } = await openPage(browser.context, server.url, scenario({}), {
      viewport: { width: 1280, height: 600 },
    });
    await page.getByRole("button", { name: "api", exact: true }).click();
    await page.waitForFunction(
      () => document.querySelector(".xterm-rows")?.textContent?.includes("payment provider"),
      null,
      { timeout: 10000 },
    );
    // Far below the window's minimum width (940), only to make the bar fold.
    await page.setViewportSize({ width: 400, height: 600 });
    const folded = (want) =>
      document.querySelector('[data-bar="log pane"] [data-collapses]')?.dataset.collapses === want;
    await page.waitForFunction(folded, "collapsed", { timeout: 5000 });
    const labels = await page.evaluate(() =>
      [...document.querySelectorAll('[data-bar="log pane"] [data-collapses] button')].map((b) => [
        b.textContent,
        b.getAttribute("aria-label"),
      ]),
    );
    expect(
      JSON.stringify(labels) ===
        JSON.stringify([
          ["Stop", null],
          ["", "Open"],
          ["", "Code"],
          ["", "Files"],
          ["", "Edit"],
        ]),
      `buttons ${JSON.stringify(labels)}`,
    );
    await page.screenshot({ path: join(shots, "service-narrow.png") });
    await page.setViewportSize({ width: 1280, height: 600 });
    await page.waitForFunction(folded, "open", { timeout: 5000 });
    await page.close();
  });

  await check("an action log follows its newest line until the user scrolls up", async () => {
    const { page } = await openPage(browser.context, server.url, actionLogScenario());
    await page.waitForSelector(".log-body");
    // Bursts counted, not timed: a late timer must not change which lines the log keeps.
    const stream = (ticks) =>
      page.evaluate((n) => window.__standIn.streamLogs("a-import", 160, 80, Infinity, n), ticks);
    const jumpShown = () =>
      page.evaluate(() => [...document.querySelectorAll("button")].some((b) => b.textContent === "Jump to latest"));
    const distance = () =>
      page.evaluate(() => {
        const b = document.querySelector(".log-body");
        return b.scrollHeight - b.scrollTop - b.clientHeight;
      });
    const frames = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    // 2,240 lines: the newest block of a hundred is part-filled, where an
    // estimated height below the view would move the user's place.
    await stream(14);
    // The pane pins the newest lines on its next frames; on a loaded machine
    // those frames come late, so wait for the bottom (bounded) rather than
    // counting frames.
    const pinned = await page
      .waitForFunction(
        () => {
          const b = document.querySelector(".log-body");
          const jump = [...document.querySelectorAll("button")].some((x) => x.textContent === "Jump to latest");
          return !jump && b.scrollHeight - b.scrollTop - b.clientHeight < 48;
        },
        null,
        { timeout: 10000 },
      )
      .then(
        () => true,
        () => false,
      );
    const [shown, dist] = [await jumpShown(), await distance()];
    expect(
      pinned && !shown && dist < 48,
      `still at the bottom after a burst (jump button ${shown}, ${dist} px from the bottom)`,
    );
    const box = await page.locator(".log-body").boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.wheel(0, -800);
    await page.waitForFunction(
      () => [...document.querySelectorAll("button")].some((b) => b.textContent === "Jump to latest"),
      null,
      { timeout: 5000 },
    );
    // The lines above the window come back, and the view stays where the wheel put it.
    const settled = await page
      .waitForFunction(
        () => {
          const b = document.querySelector(".log-body");
          return Math.abs(b.scrollHeight - b.scrollTop - b.clientHeight - 800) <= 2;
        },
        null,
        { timeout: 5000 },
      )
      .then(
        () => true,
        () => false,
      );
    await frames();
    const away = await distance();
    expect(settled && near(away, 800, 2), `the view is ${away} px from the bottom after the wheel scrolled 800 px up`);
    const rowAt = () =>
      page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.closest(".log-line")?.textContent, {
        x: box.x + 200,
        y: box.y + box.height / 2,
      });
    const before = await rowAt();
    await stream(3);
    await frames();
    expect((await rowAt()) === before, "new lines leave the view where the user put it");
    await page.getByRole("button", { name: "Jump to latest" }).click();
    await page.waitForFunction(
      () => ![...document.querySelectorAll("button")].some((b) => b.textContent === "Jump to latest"),
      null,
      { timeout: 5000 },
    );
    expect((await distance()) < 48, "Jump to latest returns to the bottom");
    await page.close();
  });

  await check("home chip to a live terminal that echoes typed keys", async () => {
    const { page } = await openPage(browser.context, server.url, scenario({}));
    await page.getByRole("button", { name: "api", exact: true }).click();
    await page.waitForFunction(
      () => document.querySelector(".xterm-rows")?.textContent?.includes("payment provider"),
      null,
      { timeout: 10000 },
    );
    await page.click('[data-terminal="s-api"] .xterm-screen');
    await page.keyboard.type("hello");
    await page.waitForFunction(() => document.querySelector(".xterm-rows")?.textContent?.includes("hello"), null, {
      timeout: 5000,
    });
    const writes = await page.evaluate(() => window.__standIn.callsOf("terminal_write"));
    expect(writes.length > 0 && writes.every((w) => w.generation === 3), "writes carry the session's generation");
    const resize = await page.evaluate(() => window.__standIn.callsOf("terminal_resize"));
    expect(resize.length > 0 && resize.at(-1).cols > 20, "the pane reported its size");
    // The emulator keeps Ctrl keys from the page; Ctrl+R in a service's
    // terminal still restarts the service, and the terminal gets no ^R.
    const written = (await page.evaluate(() => window.__standIn.callsOf("terminal_write"))).length;
    await page.keyboard.press("Control+r");
    await page.waitForFunction(() => window.__standIn.callsOf("restart_service").length === 1, null, { timeout: 5000 });
    const after = await page.evaluate(() => window.__standIn.callsOf("terminal_write"));
    expect(after.length === written, "Ctrl+R did not reach the terminal");
    // Ctrl+Down with the focus in the terminal jumps to the newest line and
    // sends the terminal nothing.
    await page.evaluate(() =>
      window.__standIn.output("s-api", Array.from({ length: 200 }, (_, i) => `scrolled line ${i}\r\n`).join("")),
    );
    const rowsHave = (text) =>
      page.evaluate((t) => document.querySelector(".xterm-rows").textContent.includes(t), text);
    await page.waitForFunction(() => document.querySelector(".xterm-rows").textContent.includes("scrolled line 199"));
    const pane = await page.locator('[data-terminal="s-api"] .xterm-screen').boundingBox();
    await page.mouse.move(pane.x + pane.width / 2, pane.y + pane.height / 2);
    await page.mouse.wheel(0, -3000);
    await page.waitForFunction(() => !document.querySelector(".xterm-rows").textContent.includes("scrolled line 199"));
    await page.keyboard.press("Control+ArrowDown");
    await page.waitForFunction(() => document.querySelector(".xterm-rows").textContent.includes("scrolled line 199"));
    expect(await rowsHave("scrolled line 199"), "Ctrl+Down scrolled to the newest line");
    const afterJump = await page.evaluate(() => window.__standIn.callsOf("terminal_write"));
    expect(afterJump.length === written, "Ctrl+Down did not reach the terminal");
    await page.close();
  });
} finally {
  clearTimeout(watchdog);
  await browser.close();
  server.close();
}

const failed = results.filter((r) => !r.ok).length;
console.log(`screenshots in ${shots}`);
console.log(`browser: ${results.length - failed} passed, ${failed} failed`);
process.exit(failed > 0 ? 1 : 0);
