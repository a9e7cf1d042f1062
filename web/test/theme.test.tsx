import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, render } from "@testing-library/react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import type { MarkState } from "../src/mark";
import { setMedia } from "./setup";
import { installStandIn } from "./standIn.js";

const DARK = "(prefers-color-scheme: dark)";
const flavourAttr = () => document.documentElement.getAttribute("data-flavour");

// The theme module remembers the last choice: each test loads it afresh.
async function theme() {
  vi.resetModules();
  return import("../src/theme");
}

beforeEach(() => {
  setMedia(DARK, true);
  vi.spyOn(console, "error").mockImplementation(() => undefined);
});
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

describe("flavour", () => {
  it("system follows the appearance as it changes; an explicit choice does not", async () => {
    const { applyFlavour } = await theme();
    applyFlavour("system");
    expect(flavourAttr()).toBe("dark");
    setMedia(DARK, false);
    expect(flavourAttr()).toBe("light");
    applyFlavour("dark");
    setMedia(DARK, true);
    setMedia(DARK, false);
    expect(flavourAttr()).toBe("dark");
  });

  it("asks the window for the theme only when the choice changes, and only inside the app", async () => {
    const { applyFlavour } = await theme();
    applyFlavour("light");
    const host = installStandIn(window, {});
    applyFlavour("light");
    applyFlavour("system");
    applyFlavour("system");
    const asked = () =>
      host.opCalls.filter((c: { name: string }) => c.name === "window.set_theme").map((c: { args: unknown }) => c.args);
    expect(asked()).toEqual([{ theme: null }]);
    applyFlavour("light");
    applyFlavour("light");
    expect(asked()).toEqual([{ theme: null }, { theme: "light" }]);
  });

  it("components hear of the applied flavour only when it changes", async () => {
    const { applyFlavour, useAppliedFlavour } = await theme();
    const seen: string[] = [];
    function Probe() {
      seen.push(useAppliedFlavour());
      return null;
    }
    applyFlavour("dark");
    render(<Probe />);
    await act(async () => applyFlavour("dark"));
    await act(async () => applyFlavour("light"));
    expect(seen).toEqual(["dark", "light"]);
  });

  it("the text scale is written as text", async () => {
    const { applyTextScale } = await theme();
    applyTextScale(1.3);
    expect(document.documentElement.style.getPropertyValue("--text-scale")).toBe("1.3");
  });
});

describe("status mark", () => {
  it("a shot plays its frames, then calls onDone once; reduced motion rests at once and never calls it", async () => {
    vi.useFakeTimers();
    const { StatusMark } = await import("../src/ui/StatusMark");
    const done = vi.fn();
    setMedia("(prefers-reduced-motion: reduce)", false);
    const { container, rerender } = render(<StatusMark state="alert" size={16} onDone={done} />);
    const frames: number[] = [];
    const rects = () => container.querySelectorAll("rect").length;
    for (let i = 0; i < 5; i++) {
      frames.push(rects());
      act(() => void vi.advanceTimersByTime(180));
    }
    expect(done).toHaveBeenCalledTimes(1);
    expect(new Set(frames).size).toBe(2);
    setMedia("(prefers-reduced-motion: reduce)", true);
    const stillDone = vi.fn();
    rerender(<StatusMark state="crash" size={16} onDone={stillDone} />);
    act(() => void vi.advanceTimersByTime(5000));
    expect(container.querySelector("rect")).toBeTruthy();
    expect(stillDone).not.toHaveBeenCalled();
    rerender(<StatusMark state="sleeping" size={64} still />);
    expect(container.querySelector("svg")!.classList.contains("mark-bob")).toBe(false);
    rerender(<StatusMark state="sleeping" size={64} />);
    expect(container.querySelector("svg")!.classList.contains("mark-bob")).toBe(true);
    vi.useRealTimers();
  });

  // A tick waits at the default priority when a state arrives at once (from the
  // store, or a press): that render skips the tick, and the next one starts
  // again from the state before it, without what was written during render.
  // Outside act, so each update keeps the priority it has in the window.
  it("a state that comes back while a tick waits starts again from its first frame", async () => {
    const { useMarkFrame } = await import("../src/ui/StatusMark");
    const env = globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean };
    const wasAct = env.IS_REACT_ACT_ENVIRONMENT;
    env.IS_REACT_ACT_ENVIRONMENT = false;
    setMedia("(prefers-reduced-motion: reduce)", false);
    vi.useFakeTimers({ toFake: ["setInterval", "clearInterval"] });
    const host = document.createElement("div");
    const root = createRoot(host);
    function Frame({ state }: { state: MarkState }) {
      return <i data-frame={useMarkFrame(state)} />;
    }
    const frame = () => Number(host.querySelector("i")!.dataset.frame);
    // React's own scheduler runs on real macrotasks: a few turns run what waits.
    const settle = async () => {
      for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
    };
    try {
      flushSync(() => root.render(<Frame state="running" />));
      vi.advanceTimersByTime(2 * 180);
      await settle();
      expect(frame()).toBe(2);
      vi.advanceTimersByTime(180); // the tick to frame 3, not yet rendered
      flushSync(() => root.render(<Frame state="stopped" />));
      expect(frame()).toBe(0);
      flushSync(() => root.render(<Frame state="running" />));
      expect(frame()).toBe(0);
      await settle();
      expect(frame()).toBe(0);
      vi.advanceTimersByTime(180);
      await settle();
      expect(frame()).toBe(1);
    } finally {
      root.unmount();
      vi.useRealTimers();
      env.IS_REACT_ACT_ENVIRONMENT = wasAct;
    }
  });
});
