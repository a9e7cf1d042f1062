import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, render } from "@testing-library/react";
import { ReadinessStrip, elapsedMs, readinessText } from "../src/ui/readiness";
import { actions, app } from "../src/store";
import { status } from "./fixtures";

describe("readiness strip", () => {
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  it.each([
    [{ last_result: "pending", http_status: null }, "Waiting for web server"],
    [{ last_result: "unattributed-listener", http_status: null }, "Waiting for a listener owned by this service"],
    [{ last_result: "http-status", http_status: 503 }, "HTTP 503; waiting for a successful response"],
    [{ last_result: "error", http_status: null }, "error"],
  ])("%o reads %j", (r, text) => {
    expect(readinessText(r)).toBe(text);
  });

  it.each([
    [1200, { revision: 4, at: 1000 }, 4, 3500, 3700],
    [1200, { revision: 3, at: 1000 }, 4, 3500, 1200],
    [1200, { revision: 4, at: 5000 }, 4, 3500, 1200],
  ])("elapsed %i from anchor %o at revision %i, now %i, is %i", (elapsed, anchor, revision, now, total) => {
    expect(elapsedMs(elapsed, anchor, revision, now)).toBe(total);
  });

  it("counts on each second from the core's figure and restarts from a newer view", () => {
    vi.useFakeTimers();
    const waiting = (revision: number, elapsed_ms: number, slow: boolean) =>
      status("s1", {
        status: "starting",
        revision,
        readiness: {
          kind: "waiting",
          url: "http://localhost:5173/",
          slow,
          elapsed_ms,
          last_result: "no-listener",
          http_status: null,
        },
      });
    act(() => actions.applyRuntimeView(waiting(2, 1200, false)));
    const { container } = render(<ReadinessStrip serviceId="s1" />);
    const text = () => container.querySelector("[data-readiness-detail]")?.textContent ?? null;
    expect(text()).toBe("Waiting for a listener owned by this servicehttp://localhost:5173/View logs");
    act(() => actions.applyRuntimeView(waiting(3, 20400, true)));
    expect(text()).toContain("Still waiting for web server · 20s");
    act(() => void vi.advanceTimersByTime(2000));
    expect(text()).toContain("Still waiting for web server · 22s");
    act(() => actions.applyRuntimeView(waiting(4, 30000, true)));
    expect(text()).toContain("Still waiting for web server · 30s");
    act(() => actions.applyRuntimeView(status("s1", { revision: 5 })));
    expect(text()).toBeNull();
  });
});

describe("readiness URL rule", async () => {
  const { readinessProblem, READINESS_PROBLEM } = await import("../src/readiness");
  const cases: { mode: string; url: string; ok: boolean }[] = (await import("./readiness-urls.json")).default;
  it.each(cases.map((c) => [c.mode, c.url, c.ok] as const))("%s %j is accepted: %s", (mode, url, ok) => {
    expect(readinessProblem({ mode, url })).toBe(ok ? null : READINESS_PROBLEM);
  });
  it("no readiness has no problem", () => {
    expect(readinessProblem(null)).toBeNull();
  });
  it("the store refuses a service with a bad readiness URL and names the problem", () => {
    const added = actions.addService({
      project_id: "p1",
      name: "web",
      path: "/srv/web",
      command: "npm run dev",
      readiness: { mode: "http", url: "http://example.com:80" },
    });
    expect(added).toBe(false);
    expect(app.store.getState().appError).toBe(READINESS_PROBLEM);
    expect(app.store.getState().services.some((s) => s.name === "web")).toBe(false);
  });
});
