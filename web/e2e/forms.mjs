// The browser checks of the folder picker and the project and service
// editors: screenshots in both flavours at text scale 1 and 1.5, Enter in the
// create form's name field, and the picker's row count over 10,000 folders.
import { join } from "node:path";
import { openPage } from "./harness.mjs";
import { scenario } from "./scenario.mjs";

// Installs scripted folder listings and searches in the page: a home folder
// with a few projects, one unreadable folder, and matches for any query.
function scriptFolders(page, homeCount = 0) {
  return page.evaluate((count) => {
    const entry = (path, hasChildren = true) => ({
      name: path.split("/").pop(),
      path,
      hasChildren,
      symlinkTarget: null,
    });
    const home =
      count > 0
        ? Array.from({ length: count }, (_, i) => entry(`/home/dev/folder-${String(i).padStart(5, "0")}`, false))
        : ["code", "Documents", "Downloads", "locked", "notes", "srv"].map((n) =>
            entry(`/home/dev/${n}`, n !== "notes"),
          );
    const tree = {
      "~": home,
      "/home/dev/code": ["harbor-api", "harbor-web", "ledger", "scratch"].map((n) =>
        entry(`/home/dev/code/${n}`, n !== "scratch"),
      ),
      "/home/dev/code/harbor-api": ["src", "migrations"].map((n) => entry(`/home/dev/code/harbor-api/${n}`, false)),
    };
    window.__standIn.set("read_folder", (args) => {
      if (args.path in tree) return tree[args.path];
      throw { kind: "unreadable", message: "permission denied", path: args.path };
    });
    window.__standIn.set("search_folders", (args) => ({
      matches: ["src", "web-src", "srcset"].map((n, i) => ({
        name: n,
        parent: `/home/dev/code/harbor-${["api", "web", "docs"][i]}/packages/deep/folder`,
        path: `/p/${n}`,
      })),
      cancelled: false,
      capped: false,
      query: args.query,
    }));
  }, homeCount);
}

export async function formChecks({ check, expect, browser, server, shots }) {
  for (const flavour of ["dark", "light"]) {
    for (const textScale of [1, 1.5]) {
      const tag = `${flavour}-${textScale}`;

      await check(`folder picker ${tag}`, async () => {
        const { page, errors } = await openPage(browser.context, server.url, scenario({ flavour, textScale }));
        await page.waitForSelector("[data-tile]");
        await scriptFolders(page);
        await page.getByRole("button", { name: "Browse folders" }).click();
        const panel = page.locator("[data-folder-panel]");
        await panel.getByRole("button", { name: /^code/ }).waitFor();
        await panel.getByRole("button", { name: /^code/ }).locator("[data-disclose]").click();
        await panel
          .getByRole("button", { name: /^harbor-api/ })
          .locator("[data-disclose]")
          .click();
        await panel
          .getByRole("button", { name: /^locked/ })
          .locator("[data-disclose]")
          .click();
        await panel.getByText("Can't read this folder").waitFor();
        await panel.getByText("migrations").waitFor();
        await page.screenshot({ path: join(shots, `picker-${tag}.png`) });
        const known = await panel.locator('[data-folder-list="known"] button').allTextContents();
        expect(known.length === 5 && known[0] === "apiapi", `known rows ${known}`);
        await panel.getByRole("button", { name: "Search folders" }).click();
        await page.keyboard.type("src");
        await panel.getByText("Matches").waitFor();
        await page.screenshot({ path: join(shots, `picker-search-${tag}.png`) });
        const parent = await panel
          .locator('[data-folder-list="main"] button')
          .first()
          .evaluate((row) => {
            const cell = row.lastElementChild;
            return { width: cell.getBoundingClientRect().width, row: row.getBoundingClientRect().width };
          });
        expect(parent.width <= parent.row * 0.45 + 0.5, `the parent takes ${parent.width} of ${parent.row}`);
        await page.keyboard.press("Escape");
        await page.keyboard.press("Escape");
        await panel.waitFor({ state: "detached" });
        expect(errors.length === 0, `page errors: ${errors.join("; ")}`);
        await page.close();
      });

      await check(`create project ${tag}`, async () => {
        const base = scenario({ flavour, textScale });
        base.commands.scan_services = [
          { name: "api", path: "/srv/shop/api", suggestion: "cargo run" },
          { name: "docs", path: "/srv/shop/docs", suggestion: null },
          { name: "web", path: "/srv/shop/web", suggestion: "npm run dev" },
        ];
        base.ops = { "dialog.open": "/srv/shop" };
        const { page, errors } = await openPage(browser.context, server.url, base);
        await page.waitForSelector("[data-tile]");
        await page.getByRole("button", { name: "Options" }).click();
        await page.getByRole("group", { name: "Options" }).getByRole("button", { name: "Create project" }).click();
        const dialog = page.getByRole("dialog", { name: "Create project" });
        await dialog.locator("#project-name").fill("Storefront");
        // Enter in the name field never creates, whatever it holds.
        await dialog.locator("#project-name").press("Enter");
        await dialog.locator("[data-banner-trigger]").click();
        await dialog.getByRole("button", { name: "Banner Ember" }).click();
        await dialog.getByRole("button", { name: "Browse" }).click();
        await dialog.locator("[data-scan-list]").waitFor();
        await dialog
          .locator("form")
          .evaluate((form) => form.parentElement.scrollTo(0, form.parentElement.scrollHeight));
        await page.screenshot({ path: join(shots, `project-create-end-${tag}.png`) });
        await dialog.locator("[data-banner-trigger]").click();
        await dialog.locator("form").evaluate((form) => form.parentElement.scrollTo(0, 0));
        await page.screenshot({ path: join(shots, `project-create-${tag}.png`) });
        const saves = await page.evaluate(() => window.__standIn.callsOf("save_config_snapshot").length);
        expect(saves === 0, `Enter in the name field saved ${saves} time(s)`);
        expect(errors.length === 0, `page errors: ${errors.join("; ")}`);
        await page.close();
      });

      await check(`edit project ${tag}`, async () => {
        const { page, errors } = await openPage(
          browser.context,
          server.url,
          scenario({ flavour, textScale, lastProject: "p-docs" }),
        );
        await page.waitForSelector("[data-project-header]");
        await page.locator("[data-project-header]").getByRole("button", { name: "Edit", exact: true }).click();
        const dialog = page.getByRole("dialog", { name: "Edit project" });
        await dialog.locator("img[data-logo]").waitFor();
        await page.screenshot({ path: join(shots, `project-edit-${tag}.png`) });
        expect(errors.length === 0, `page errors: ${errors.join("; ")}`);
        await page.close();
      });

      await check(`service editor ${tag}`, async () => {
        const base = scenario({ flavour, textScale, lastProject: "p-docs" });
        base.commands.detect_command = {
          cargo: false,
          npm_scripts: ["build", "preview", "start", "dev"],
          suggestion: "npm run dev",
          framework: "astro",
        };
        const { page, errors } = await openPage(browser.context, server.url, base);
        await page.locator('[data-card][aria-label="docs"]').getByRole("button", { name: "Edit" }).click();
        const dialog = page.getByRole("dialog", { name: "Edit service" });
        await dialog.getByRole("button", { name: "Auto-detect" }).click();
        await dialog.locator("[data-command-chips]").waitFor();
        await dialog.getByRole("checkbox", { name: "Wait for web server" }).click();
        await dialog.locator("#service-local-url").fill("http://localhost:4321?draft");
        await page.screenshot({ path: join(shots, `service-edit-${tag}.png`) });
        const chips = await dialog.locator("[data-command-chips] button").allTextContents();
        expect(chips.join(",") === "npm run dev,npm run start,npm run build,npm run preview", `chips ${chips}`);
        expect(await dialog.getByRole("button", { name: "Save changes" }).isDisabled(), "a bad URL disables Save");
        await page.keyboard.press("Escape");
        await dialog.waitFor({ state: "detached" });
        await page
          .locator('[data-slot="overview"] button[data-dashed="make-one"]', { hasText: "Add service" })
          .first()
          .click();
        const adding = page.getByRole("dialog", { name: "Add service" });
        await adding.locator("#service-name").fill("preview");
        await page.screenshot({ path: join(shots, `service-add-${tag}.png`) });
        expect(
          await adding.getByRole("button", { name: "Add service" }).isDisabled(),
          "a service without folder and command cannot be added",
        );
        expect(errors.length === 0, `page errors: ${errors.join("; ")}`);
        await page.close();
      });
    }
  }

  await check("a running service's editor is read-only", async () => {
    const { page, errors } = await openPage(browser.context, server.url, scenario({}));
    await page.getByRole("button", { name: "api", exact: true }).click();
    await page.locator('[data-bar="log pane"]').getByRole("button", { name: "Edit" }).click();
    const dialog = page.getByRole("dialog", { name: "Edit service" });
    await dialog.getByText("This service is running. Stop it to save.").waitFor();
    await page.screenshot({ path: join(shots, "service-edit-running.png") });
    const readOnly = await dialog.locator("input").evaluateAll((inputs) => inputs.every((i) => i.readOnly));
    expect(readOnly, "every field is read-only");
    expect(errors.length === 0, `page errors: ${errors.join("; ")}`);
    await page.close();
  });

  // Benchmark: a home folder of 10,000 subfolders keeps the document at the
  // rows in view plus eight above and eight below, wherever it is scrolled.
  await check("folder picker over 10,000 folders", async () => {
    const { page, errors } = await openPage(browser.context, server.url, scenario({}));
    await page.waitForSelector("[data-tile]");
    await scriptFolders(page, 10000);
    const started = await page.evaluate(() => performance.now());
    await page.getByRole("button", { name: "Browse folders" }).click();
    await page.locator('[data-folder-list="main"] button').first().waitFor();
    const shown = await page.evaluate(() => performance.now());
    const measure = () =>
      page.evaluate(() => {
        const list = document.querySelector('[data-folder-list="main"]');
        const rows = [...list.querySelectorAll("button")];
        const height = rows[0].getBoundingClientRect().height;
        const top = list.getBoundingClientRect().top;
        const covered =
          rows.some((r) => r.getBoundingClientRect().top <= top + 0.5) &&
          rows.some((r) => r.getBoundingClientRect().bottom >= top + list.clientHeight - 0.5);
        return {
          rows: rows.length,
          visible: Math.ceil(list.clientHeight / height),
          scroll: list.scrollHeight,
          height,
          covered,
        };
      });
    const results = [];
    for (const at of [0, 0.5, 1]) {
      await page.evaluate((f) => {
        const list = document.querySelector('[data-folder-list="main"]');
        list.scrollTop = f * (list.scrollHeight - list.clientHeight);
      }, at);
      await page.waitForFunction(
        (f) => {
          const list = document.querySelector('[data-folder-list="main"]');
          const first = Number(list.querySelector("button")?.dataset.row ?? -1);
          return f === 0 || first > 0;
        },
        at,
        { timeout: 5000 },
      );
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      results.push(await measure());
    }
    for (const r of results) {
      expect(r.rows <= r.visible + 16, `${r.rows} rows in the document for ${r.visible} in view`);
      expect(r.covered, "the rows cover the view");
      expect(Math.abs(r.scroll - 10000 * r.height) <= 1, `scroll height ${r.scroll} for 10,000 rows of ${r.height}`);
    }
    console.log(
      `bench: folder picker over 10,000 folders: ${results.map((r) => `${r.rows} rows for ${r.visible} in view`).join(", ")}; listed in ${Math.round(shown - started)} ms`,
    );
    expect(errors.length === 0, `page errors: ${errors.join("; ")}`);
    await page.close();
  });
}
