import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import {
  bindShortcut,
  commandModifier,
  installQuitKey,
  installShortcutListeners,
  matchShortcut,
  suppressShortcuts,
} from "../src/shortcuts";

const press = (key: string, mods: Partial<KeyboardEvent> = {}, target: EventTarget = document.body) => {
  const e = new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true, ...mods });
  target.dispatchEvent(e);
  return e;
};
const setUserAgent = (ua: string) => vi.spyOn(navigator, "userAgent", "get").mockReturnValue(ua);
const LINUX = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15";
const MAC = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)";

let uninstall: () => void;
beforeEach(() => {
  uninstall = installShortcutListeners();
});
afterEach(() => {
  uninstall();
  vi.restoreAllMocks();
  document.body.innerHTML = "";
});

describe("matching", () => {
  it.each([
    [MAC, "f", { metaKey: true }, "find-in-log"],
    [MAC, "F", { metaKey: true }, "find-in-log"],
    [MAC, "f", { ctrlKey: true }, null],
    [MAC, "f", { metaKey: true, shiftKey: true }, null],
    [MAC, "c", { ctrlKey: true }, "stop-command"],
    [LINUX, "f", { ctrlKey: true }, "find-in-log"],
    [LINUX, "f", { metaKey: true }, null],
    [LINUX, "ArrowDown", { ctrlKey: true }, "jump-to-latest"],
    [LINUX, "r", { ctrlKey: true, altKey: true }, null],
    [LINUX, "c", { ctrlKey: true }, "stop-command"],
    [LINUX, "c", { ctrlKey: true, shiftKey: true }, null],
    [LINUX, "Enter", {}, null],
  ] as const)("%s: %s %o matches %s", (ua, key, mods, expected) => {
    setUserAgent(ua);
    expect(matchShortcut({ key, metaKey: false, ctrlKey: false, altKey: false, shiftKey: false, ...mods })).toBe(
      expected,
    );
  });

  it("the command modifier follows the platform", () => {
    const e = { key: "k", metaKey: false, ctrlKey: true, altKey: false, shiftKey: false };
    expect(commandModifier(e, true)).toBe(true);
    expect(commandModifier(e, false)).toBe(false);
  });
});

describe("dispatch", () => {
  it("calls the bound handler and prevents the default; unbound keys keep theirs", () => {
    setUserAgent(LINUX);
    const handler = vi.fn();
    const release = bindShortcut("find-in-log", handler);
    expect(press("f", { ctrlKey: true }).defaultPrevented).toBe(true);
    expect(handler).toHaveBeenCalledTimes(1);
    expect(press("k", { ctrlKey: true }).defaultPrevented).toBe(false);
    release();
  });

  it("does nothing while a modal is open or an update is finishing", () => {
    setUserAgent(LINUX);
    const handler = vi.fn();
    const release = bindShortcut("find-in-log", handler);
    const unsuppress = suppressShortcuts();
    expect(press("f", { ctrlKey: true }).defaultPrevented).toBe(false);
    unsuppress();
    unsuppress();
    document.body.innerHTML = '<div data-update-finalizing="true"></div>';
    press("f", { ctrlKey: true });
    expect(handler).not.toHaveBeenCalled();
    document.body.innerHTML = "";
    press("f", { ctrlKey: true });
    expect(handler).toHaveBeenCalledTimes(1);
    release();
  });

  it("a newer binding survives the release of an older one, but its own release leaves the id unbound", () => {
    setUserAgent(LINUX);
    const older = vi.fn();
    const newer = vi.fn();
    const releaseOlder = bindShortcut("clear-log", older);
    const releaseNewer = bindShortcut("clear-log", newer);
    releaseOlder();
    press("k", { ctrlKey: true });
    expect(newer).toHaveBeenCalledTimes(1);
    releaseNewer();
    press("k", { ctrlKey: true });
    expect(older).not.toHaveBeenCalled();
  });

  it.each([
    ["r", "restart-service"],
    ["ArrowDown", "jump-to-latest"],
  ] as const)(
    "Ctrl+%s inside a service's terminal runs %s before the terminal sees the key; in a runner it reaches the shell",
    (key, id) => {
      setUserAgent(LINUX);
      document.body.innerHTML =
        '<div data-terminal="s1"><textarea id="svc"></textarea></div><div data-terminal="runner:1"><textarea id="run"></textarea></div>';
      const handler = vi.fn();
      const release = bindShortcut(id, handler);
      const terminalSaw = vi.fn();
      const svc = document.getElementById("svc")!;
      svc.addEventListener("keydown", terminalSaw);
      const e = press(key, { ctrlKey: true }, svc);
      expect(e.defaultPrevented).toBe(true);
      expect(handler).toHaveBeenCalledTimes(1);
      expect(terminalSaw).not.toHaveBeenCalled();

      const run = document.getElementById("run")!;
      const shellSaw = vi.fn((ev: Event) => ev.stopPropagation());
      run.addEventListener("keydown", shellSaw);
      press(key, { ctrlKey: true }, run);
      expect(shellSaw).toHaveBeenCalledTimes(1);
      expect(handler).toHaveBeenCalledTimes(1);
      release();
    },
  );

  it("the capture path takes no other shortcut from a service's terminal", () => {
    setUserAgent(LINUX);
    document.body.innerHTML = '<div data-terminal="s1"><textarea id="svc"></textarea></div>';
    const find = vi.fn();
    const release = bindShortcut("find-in-log", find);
    const svc = document.getElementById("svc")!;
    const terminalSaw = vi.fn((ev: Event) => ev.stopPropagation());
    svc.addEventListener("keydown", terminalSaw);
    press("f", { ctrlKey: true }, svc);
    expect(terminalSaw).toHaveBeenCalledTimes(1);
    expect(find).not.toHaveBeenCalled();
    release();
  });

  it("on macOS the capture listener leaves Command-R to the bubble phase", () => {
    setUserAgent(MAC);
    document.body.innerHTML = '<div data-terminal="s1"><textarea id="svc"></textarea></div>';
    const restart = vi.fn();
    const release = bindShortcut("restart-service", restart);
    const svc = document.getElementById("svc")!;
    svc.addEventListener("keydown", (ev) => ev.stopPropagation());
    press("r", { metaKey: true }, svc);
    expect(restart).not.toHaveBeenCalled();
    release();
  });
});

describe("the quit key", () => {
  // Terminals stop the keys they take from bubbling: the quit key is heard in
  // the capture phase, and left alone there.
  const terminals =
    '<div data-terminal="s1"><textarea id="svc"></textarea></div>' +
    '<div data-terminal="runner:1"><textarea id="run"></textarea></div><input id="field" />';
  it.each([
    ["Ctrl+Q on the page", "q", {}, "field", true],
    ["Ctrl+Q with a Cyrillic layout", "й", { code: "KeyQ" }, "field", true],
    ["Ctrl+A on AZERTY (the key where QWERTY has Q)", "a", { code: "KeyQ" }, "field", false],
    ["Ctrl+Q in a service's terminal", "q", {}, "svc", false],
    ["Ctrl+Q in a runner's terminal", "q", {}, "run", false],
    ["Ctrl+Alt+Q", "q", { altKey: true }, "field", false],
    ["Ctrl+W", "w", {}, "field", false],
  ] as const)("%s quits: %s", (_what, key, mods, target, quits) => {
    setUserAgent(LINUX);
    document.body.innerHTML = terminals;
    const quit = vi.fn();
    const uninstallQuit = installQuitKey(quit);
    const el = document.getElementById(target)!;
    el.addEventListener("keydown", (ev) => ev.stopPropagation());
    const e = press(key, { ctrlKey: true, ...mods }, el);
    expect([quit.mock.calls.length, e.defaultPrevented]).toEqual(quits ? [1, true] : [0, false]);
    uninstallQuit();
  });

  it("quits also while a modal is open or an update is being finished", () => {
    setUserAgent(LINUX);
    const quit = vi.fn();
    const uninstallQuit = installQuitKey(quit);
    const unsuppress = suppressShortcuts();
    document.body.innerHTML = '<div data-update-finalizing="true"></div>';
    press("q", { ctrlKey: true });
    expect(quit).toHaveBeenCalledTimes(1);
    unsuppress();
    uninstallQuit();
  });
});
