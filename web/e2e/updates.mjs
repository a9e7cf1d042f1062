// The browser checks of the update slot and Settings' Updates section: every
// visible slot state with its details open, in both flavours, and the section
// while an update is available and while a ready one waits for editing.
import { join } from "node:path";
import { openPage } from "./harness.mjs";
import { scenario } from "./scenario.mjs";

const V = { attempt_id: "update-2", version: "0.2.0" };
export const SLOT_STATES = [
  ["available", { kind: "available", version: "0.2.0" }],
  ["downloading", { kind: "downloading", ...V, percent: null }],
  ["downloading-42", { kind: "downloading", ...V, percent: 42 }],
  ["verifying", { kind: "verifying", ...V }],
  ["ready", { kind: "ready", ...V, manual_only: false, blocked_by: [] }],
  ["ready-config-save", { kind: "ready", ...V, manual_only: true, blocked_by: ["config-save"] }],
  ["installing", { kind: "installing", ...V }],
  ["restarting", { kind: "restarting", ...V }],
  ["error-verify", { kind: "error", stage: "verify", retry: "download", ...V }],
  ["error-restart", { kind: "error", stage: "restart", retry: "finish", ...V }],
];

function updateScenario(flavour, update) {
  const base = scenario({ flavour });
  base.commands.update_state = { revision: 2, ...update };
  // The core would answer a deferral with a new status; here a ready one
  // simply stays on screen.
  base.commands.finish_update = null;
  return base;
}

export async function updateChecks({ check, expect, browser, server, shots }) {
  for (const flavour of ["dark", "light"]) {
    await check(`update slot states ${flavour}`, async () => {
      const { page, errors } = await openPage(browser.context, server.url, updateScenario(flavour, { kind: "idle" }));
      await page.waitForSelector("[data-tile]");
      expect((await page.locator("[data-updater-slot]").count()) === 0, "no slot while idle");
      let revision = 3;
      for (const [name, update] of SLOT_STATES) {
        await page.evaluate((status) => window.__standIn.emit("update-state", status), {
          revision: revision++,
          ...update,
        });
        const slot = page.locator("[data-updater-slot]");
        await slot.waitFor({ timeout: 5000 });
        // While installing or restarting the page is inert: no hover, no details.
        const locked = update.kind === "installing" || update.kind === "restarting";
        if (locked) {
          await page.waitForSelector("[data-update-finalizing]", { timeout: 5000 });
        } else {
          await page.waitForFunction(() => !document.querySelector("[data-update-finalizing]"), null, {
            timeout: 5000,
          });
          await slot.hover();
          await page.locator(".update-details").waitFor({ state: "visible", timeout: 5000 });
        }
        await page.screenshot({
          path: join(shots, `update-${name}-${flavour}.png`),
          clip: { x: 640, y: 0, width: 640, height: 200 },
        });
        const facts = await page.evaluate(() => {
          const slot = document.querySelector("[data-updater-slot]");
          const main = slot.querySelector("[data-update-square], [data-update-word]");
          const details = slot.querySelector(".update-details").getBoundingClientRect();
          const box = main.getBoundingClientRect();
          return {
            square: main.hasAttribute("data-update-square"),
            w: box.width,
            h: box.height,
            details: details.width,
            right: details.right,
            slotRight: slot.getBoundingClientRect().right,
          };
        });
        if (facts.square) expect(facts.w === 30 && facts.h === 30, `${name}: the square is ${facts.w}×${facts.h}`);
        if (!locked) {
          expect(Math.abs(facts.details - 288) < 1, `${name}: the details are ${facts.details} px wide`);
          expect(Math.abs(facts.right - facts.slotRight) < 1, `${name}: the details hang from the slot's right edge`);
          await page.mouse.move(10, 400);
        }
      }
      await page.evaluate((status) => window.__standIn.emit("update-state", status), {
        revision: revision++,
        kind: "error",
        stage: "check",
        retry: "check",
        version: null,
        attempt_id: null,
      });
      await page.waitForFunction(() => !document.querySelector("[data-updater-slot]"), null, { timeout: 5000 });
      expect(errors.length === 0, `page errors: ${errors.join("; ")}`);
      await page.close();
    });

    await check(`settings updates ${flavour}`, async () => {
      const { page, errors } = await openPage(
        browser.context,
        server.url,
        updateScenario(flavour, { kind: "available", version: "0.2.0" }),
      );
      await page.waitForSelector("[data-tile]");
      await page.getByRole("button", { name: "Options" }).click();
      await page.getByRole("button", { name: "Settings" }).click();
      const settings = page.getByRole("dialog", { name: "Settings" });
      await settings.locator("#settings-editor:enabled").waitFor({ timeout: 5000 });
      const updates = settings.getByRole("region", { name: "Updates" });
      await updates.scrollIntoViewIfNeeded();
      await updates.getByRole("button", { name: "Update", exact: true }).waitFor({ timeout: 5000 });
      await page.screenshot({ path: join(shots, `settings-updates-available-${flavour}.png`) });
      await page.evaluate(() =>
        window.__standIn.emit("update-state", {
          revision: 9,
          kind: "ready",
          attempt_id: "update-2",
          version: "0.2.0",
          manual_only: true,
          blocked_by: ["editing"],
        }),
      );
      await settings.locator("#settings-editor").selectOption("other…");
      await updates.getByText("Finish editing before restarting.").waitFor({ timeout: 5000 });
      expect(
        await updates.getByRole("button", { name: "Restart to update" }).isDisabled(),
        "Restart to update is disabled while Command name shows",
      );
      expect(await page.locator("[data-update-word]").isDisabled(), "so is the title bar's");
      await updates.scrollIntoViewIfNeeded();
      await page.screenshot({ path: join(shots, `settings-updates-ready-editing-${flavour}.png`) });
      expect(errors.length === 0, `page errors: ${errors.join("; ")}`);
      await page.close();
    });
  }
}
