// The browser checks of dialogs as they are laid out: a dialog keeps its top
// edge while it grows and scrolls its body past the window's bottom, the
// typed-name confirmation shows the name as written, and a long project name
// stays inside "Delete project?". Screenshots in both flavours.
import { join } from "node:path";
import { openPage } from "./harness.mjs";
import { scenario } from "./scenario.mjs";

const box = (page, name) =>
  page.getByRole("dialog", { name }).evaluate((d) => {
    const r = d.getBoundingClientRect();
    const body = d.lastElementChild;
    return {
      top: r.top,
      bottom: r.bottom,
      right: r.right,
      scrolls: body.scrollHeight > body.clientHeight + 1,
      spill: [d, ...d.querySelectorAll("*")].filter((e) => e.scrollWidth > e.clientWidth + 1).length,
      window: window.innerHeight,
    };
  });

export async function dialogChecks({ check, expect, browser, server, shots }) {
  // One project whose links fold at the larger sizes and one without links: every
  // change of the text size measures the row again, and each return to the
  // default size gives back the header of the start. A pass that never ended
  // left its invisible "+88 more" probe in the row (3 px taller) and every link
  // shown.
  for (const [lastProject, folds] of [
    ["p-harbor", true],
    ["p-ledger", false],
  ]) {
    await check(`each text size change measures the header's links again, and back (${lastProject})`, async () => {
      const { page, errors } = await openPage(browser.context, server.url, scenario({ lastProject }), {
        viewport: { width: 1320, height: 700 },
      });
      await page.locator("[data-links]").waitFor({ timeout: 5000 });
      const header = () =>
        page.evaluate(() => {
          const row = document.querySelector("[data-links]");
          return {
            height: document.querySelector("[data-project-header]").getBoundingClientRect().height,
            shown: row.querySelectorAll("[data-link]").length,
            spills:
              row.children.length > 0 &&
              Math.max(...[...row.children].map((c) => c.getBoundingClientRect().right)) >
                row.getBoundingClientRect().right + 0.5,
          };
        });
      const first = await header();
      await page.getByRole("button", { name: "Options" }).click();
      await page.getByRole("button", { name: "Settings" }).click();
      for (const [step, scale] of [
        ["Larger", "1.3"],
        ["Default", "1"],
        ["Large", "1.15"],
        ["Default", "1"],
        ["Largest", "1.5"],
        ["Default", "1"],
      ]) {
        await page.getByRole("radio", { name: step, exact: true }).click();
        // The measuring pass ends in the commit that applies the scale.
        const settled = await page
          .waitForFunction(
            (s) =>
              document.documentElement.style.getPropertyValue("--text-scale") === s &&
              document.querySelector("[data-links] [data-measure-more]") === null,
            scale,
            { timeout: 5000 },
          )
          .then(
            () => true,
            () => false,
          );
        expect(settled, `at ${step} the link row never finished measuring`);
        const now = await header();
        expect(!now.spills, `at ${step} the links shown fit their row`);
        if (folds && step === "Largest") expect(now.shown < first.shown, `at Largest ${now.shown} links still show`);
        if (step === "Default")
          expect(
            Math.abs(now.height - first.height) < 0.5 && now.shown === first.shown,
            `back at Default the header is ${now.height} px with ${now.shown} links, at first ${first.height} px with ${first.shown}`,
          );
      }
      expect(errors.length === 0, `page errors: ${errors.join("; ")}`);
      await page.close();
    });
  }

  for (const flavour of ["dark", "light"]) {
    await check(`a growing dialog keeps its top edge ${flavour}`, async () => {
      const { page, errors } = await openPage(
        browser.context,
        server.url,
        scenario({ flavour, lastProject: "p-docs" }),
        { viewport: { width: 1100, height: 800 } },
      );
      await page.waitForSelector("[data-project-header]");
      await page.locator("[data-project-header]").getByRole("button", { name: "Edit", exact: true }).click();
      const name = "Edit project";
      await page.getByRole("dialog", { name }).locator("img[data-logo]").waitFor();
      const before = await box(page, name);
      await page.getByRole("dialog", { name }).getByRole("button", { name: "Add link" }).click();
      await page.locator("#link-url-new").waitFor();
      const after = await box(page, name);
      await page.screenshot({ path: join(shots, `dialog-grown-${flavour}.png`) });
      expect(Math.abs(after.top - before.top) < 0.5, `the top moved from ${before.top} to ${after.top}`);
      expect(after.bottom <= after.window, `the dialog ends at ${after.bottom}, below the window (${after.window})`);
      expect(after.scrolls, "grown past the window's bottom, the body scrolls");
      expect(errors.length === 0, `page errors: ${errors.join("; ")}`);
      await page.close();
    });

    await check(`a link that will not open says so in the service's bar ${flavour}`, async () => {
      const base = scenario({ flavour });
      base.ops = { "opener.open_url": { reject: "opener.open_url: no handler" } };
      const { page, errors } = await openPage(browser.context, server.url, base);
      await page.getByRole("button", { name: "api", exact: true }).click();
      await page.waitForSelector('[data-terminal="s-api"] .xterm-rows');
      await page.locator("[data-links] a", { hasText: "Docs" }).click();
      const notice = page.locator('[data-bar="log pane"] [role="status"]');
      await notice.waitFor({ timeout: 5000 });
      await page.screenshot({
        path: join(shots, `bar-notice-${flavour}.png`),
        clip: { x: 0, y: 160, width: 1280, height: 140 },
      });
      expect(
        (await notice.textContent()) === "Could not open https://docs.harbor.example/",
        `the bar says ${await notice.textContent()}`,
      );
      expect((await page.getByRole("dialog").count()) === 0, "no dialog for a link that would not open");
      const folded = await page.locator('[data-bar="log pane"] [data-collapses]').getAttribute("data-collapses");
      expect(folded === "open", `with room to spare the notice folds the bar's buttons (${folded})`);
      expect(errors.length === 0, `page errors: ${errors.join("; ")}`);
      await page.close();
    });

    await check(`the home launcher expanded ${flavour}`, async () => {
      const base = scenario({ flavour });
      base.terminals["runner:0"] = { generation: 1, text: "dev@box:~$ ls\r\ncode  notes  srv\r\ndev@box:~$ " };
      const { page, errors } = await openPage(browser.context, server.url, base);
      const input = page.getByPlaceholder("Run a command");
      await input.fill("ls");
      await input.press("Enter");
      await page.waitForFunction(() =>
        document.querySelector('[data-terminal="runner:0"] .xterm-rows')?.textContent.includes("notes"),
      );
      await page.screenshot({ path: join(shots, `launcher-${flavour}.png`) });
      const rows = await page.evaluate(() => {
        const bar = document.querySelector('[data-bar="runner"]');
        const fade = parseFloat(getComputedStyle(bar, "::before").height);
        const first = document.querySelector('[data-terminal="runner:0"] .xterm-rows > div');
        return { fadeEnd: bar.getBoundingClientRect().top + fade, first: first.getBoundingClientRect().top };
      });
      expect(
        rows.first >= rows.fadeEnd - 0.5,
        `the runner's first row (${rows.first}) starts below the fade (${rows.fadeEnd})`,
      );
      await page.keyboard.press("Escape");
      await page.waitForFunction(() => !document.querySelector('[data-terminal="runner:0"]'));
      expect(errors.length === 0, `page errors: ${errors.join("; ")}`);
      await page.close();
    });

    await check(`typed-name confirmation ${flavour}`, async () => {
      const { page, errors } = await openPage(
        browser.context,
        server.url,
        scenario({ flavour, lastProject: "p-harbor" }),
      );
      await page.locator('[data-action-chip="a-reset"]').click();
      const dialog = page.getByRole("dialog", { name: "Run this action?" });
      const label = await dialog.locator('label[for="confirm-name"]').evaluate((l) => l.innerText);
      await page.screenshot({ path: join(shots, `confirm-name-${flavour}.png`) });
      expect(/ Reset db /.test(label), `the label reads ${JSON.stringify(label)}`);
      const input = dialog.getByLabel(/to continue/);
      await input.fill("RESET DB");
      await input.press("Enter");
      expect((await page.evaluate(() => window.__standIn.callsOf("run_action"))).length === 0, "a wrong case runs");
      await input.fill("Reset db");
      await input.press("Enter");
      await page.waitForFunction(() => window.__standIn.callsOf("run_action").length === 1, null, { timeout: 5000 });
      expect(errors.length === 0, `page errors: ${errors.join("; ")}`);
      await page.close();
    });

    await check(`a long project name in Delete project? ${flavour}`, async () => {
      // No place to break: the line has to be wrapped or cut inside the name.
      const long = "HarborPaymentsGatewayAndThePublicStorefrontBackendForEveryRegionWeServe";
      const { page, errors } = await openPage(
        browser.context,
        server.url,
        scenario({ flavour, lastProject: "p-harbor", projectName: long }),
      );
      await page.locator("[data-project-header]").getByRole("button", { name: "Edit", exact: true }).click();
      await page.getByRole("button", { name: "Delete project" }).click();
      const name = "Delete project?";
      await page.getByRole("dialog", { name }).waitFor();
      const b = await box(page, name);
      await page.screenshot({ path: join(shots, `delete-project-long-${flavour}.png`) });
      expect(b.spill === 0, `${b.spill} parts of the dialog spill sideways`);
      expect(errors.length === 0, `page errors: ${errors.join("; ")}`);
      await page.close();
    });
  }
}
