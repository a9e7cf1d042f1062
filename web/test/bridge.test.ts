import { describe, expect, it } from "vitest";
import {
  BackendApi,
  DiagnosticsApi,
  installGlobalErrorReporters,
  invokeCommand,
  isSafeUrl,
  openUrl,
} from "../src/bridge";
import { frontendEvents, settle, standIn } from "./fixtures";
import { installStandIn } from "./standIn.js";

describe("commands", () => {
  it.each([["state-changed"], [{ kind: "not-found", message: "gone", path: "/x" }]])(
    "a rejection %o reaches the caller unchanged after one ipc_failure event",
    async (value) => {
      const host = standIn({ stop_service: { reject: value } });
      await expect(BackendApi.stopService("s1")).rejects.toEqual(value);
      await settle();
      expect(frontendEvents(host)).toEqual([
        { event: "frontend.error", facts: { category: "ipc_failure", frames: ["ipc_boundary"] } },
      ]);
      expect(host.callsOf("stop_service")).toEqual([{ serviceId: "s1" }]);
    },
  );

  it("sends the argument names as the core reads them", async () => {
    const host = standIn({ save_config_snapshot: { store_epoch: "e", revision: "8", ui_write_id: "w" } });
    await BackendApi.saveConfig({ config: { a: 1 }, store_epoch: "e", expected_revision: "7", ui_write_id: "w" });
    await BackendApi.finishUpdate({ attemptId: "update-2", mode: "defer", reason: "editing" });
    await invokeCommand("get_statuses");
    expect(host.calls.map((c: { name: string; args: unknown }) => [c.name, c.args])).toEqual([
      ["save_config_snapshot", { config: { a: 1 }, storeEpoch: "e", expectedRevision: "7", uiWriteId: "w" }],
      ["finish_update", { attemptId: "update-2", mode: "defer", reason: "editing" }],
      ["get_statuses", undefined],
    ]);
  });

  it("diagnostics calls never reject, never report themselves, and map rejections to their kinds", async () => {
    const host = standIn({
      diagnostics_frontend_event: { reject: "disabled" },
      diagnostics_status: { reject: "kaput" },
    });
    expect(await DiagnosticsApi.emit({ event: "app.ui_ready" })).toEqual({ kind: "disabled" });
    expect(await DiagnosticsApi.status()).toEqual({ kind: "degraded" });
    host.set("diagnostics_scopes", []);
    expect(await DiagnosticsApi.scopes()).toEqual({ kind: "success", value: [] });
    expect(host.callsOf("diagnostics_frontend_event")).toHaveLength(1);
  });

  it("the folder panel opens without a start when none is given, and a cancel is null", async () => {
    const host = installStandIn(window, { ops: { "dialog.open": null } });
    expect(await BackendApi.pickDirectory("")).toBeNull();
    host.setOp("dialog.open", "/home/dev/site");
    expect(await BackendApi.pickDirectory("/home/dev")).toBe("/home/dev/site");
    host.setOp("dialog.open", ["/a", "/b"]);
    expect(await BackendApi.pickImage()).toBeNull();
    expect(host.opCalls.map((c: { args: unknown }) => c.args)).toEqual([
      { directory: true, multiple: false },
      { directory: true, multiple: false, defaultPath: "/home/dev" },
      {
        directory: false,
        multiple: false,
        filters: [{ name: "Image", extensions: ["png", "jpg", "jpeg", "gif", "webp", "svg"] }],
      },
    ]);
  });
});

describe("addresses", () => {
  it.each([
    ["http://localhost:3000/", true],
    ["https://example.com/a?b", true],
    ["mailto:dev@example.com", true],
    ["tel:+15550100", true],
    ["javascript:alert(1)", false],
    ["file:///etc/passwd", false],
    ["data:text/html,<b>x</b>", false],
    ["not a url", false],
  ])("%s opens: %s", async (url, safe) => {
    const host = installStandIn(window, {});
    expect(isSafeUrl(url)).toBe(safe);
    if (safe) await openUrl(url);
    else await expect(openUrl(url)).rejects.toMatch(/not an address/);
    expect(host.opCalls.length).toBe(safe ? 1 : 0);
  });
});

describe("global reporters", () => {
  it("report uncaught errors and unhandled rejections, and leave the page running", async () => {
    const host = standIn();
    const uninstall = installGlobalErrorReporters(window);
    window.dispatchEvent(new ErrorEvent("error", { message: "boom" }));
    const rejection = new Event("unhandledrejection");
    window.dispatchEvent(rejection);
    uninstall();
    await settle();
    expect(frontendEvents(host)).toEqual([
      { event: "frontend.error", facts: { category: "unhandled_exception" } },
      { event: "frontend.error", facts: { category: "unhandled_rejection" } },
    ]);
    expect(rejection.defaultPrevented).toBe(false);
  });
});
