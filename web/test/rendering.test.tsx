import { describe, expect, it } from "vitest";
import { render } from "@testing-library/react";
import { LogLineContent, liftDarkColour, spanStyle, timeOfDay } from "../src/log";
import { formatCpu, formatMemory, meetsContrast, clearContrastCache, parseHex } from "../src/ui/format";
import { sparkRuns, pickTier } from "../src/screens/Home";
import { countText, findMatches } from "../src/screens/ServiceView";
import { chooseVisible } from "../src/screens/TabBar";
import type { Span } from "../src/types";

const span = (over: Partial<Span>): Span => ({
  text: "x",
  fg: null,
  bg: null,
  fg_rgb: null,
  bg_rgb: null,
  bold: false,
  dim: false,
  italic: false,
  underline: false,
  reverse: false,
  ...over,
});

describe("log lines", () => {
  it("a system line shows the prefix once, dimmed, whether or not the core put it there", () => {
    for (const text of ["harbrine: port 3000 is taken", "port 3000 is taken"]) {
      const { container } = render(<LogLineContent entry={{ stream: "system", text, spans: [] }} />);
      expect(container.textContent).toBe("harbrine: port 3000 is taken");
      expect(container.querySelector(".log-prefix")?.textContent).toBe("harbrine: ");
    }
  });

  it("log text is text: markup in a line is never parsed", () => {
    const text = '<img src=x onerror="alert(1)"><a href="javascript:alert(1)">x</a>';
    const { container } = render(<LogLineContent entry={{ stream: "stdout", text, spans: [span({ text })] }} />);
    expect(container.querySelector("img, a")).toBeNull();
    expect(container.textContent).toBe(text);
  });

  it("an empty line keeps its height with one space", () => {
    const { container } = render(<LogLineContent entry={{ stream: "stdout", text: "", spans: [] }} />);
    expect(container.textContent).toBe(" ");
  });

  it.each([
    [span({ fg: 1 }), { color: "var(--ansi-1)" }],
    [span({ dim: true }), { color: "var(--log-text-dim)" }],
    [span({ dim: true, fg: 2 }), { color: "var(--ansi-2)" }],
    [span({ reverse: true }), { color: "var(--surface-inset)", background: "var(--log-text)" }],
    [span({ reverse: true, fg: 3, bg_rgb: [0, 0, 0] }), { color: "rgb(124, 124, 124)", background: "var(--ansi-3)" }],
    [
      span({ bold: true, italic: true, underline: true }),
      { fontWeight: 600, fontStyle: "italic", textDecoration: "underline" },
    ],
  ])("span %#", (s, style) => {
    expect(spanStyle(s)).toEqual(style);
  });

  it.each([
    [[0, 0, 0], "rgb(124, 124, 124)"],
    [[255, 0, 0], "rgb(255, 0, 0)"],
    [[0, 0, 128], "rgb(0, 0, 255)"],
    [[200, 200, 200], "rgb(200, 200, 200)"],
  ] as [number, number, number][][])("lifts %o to %s", (rgb, out) => {
    expect(liftDarkColour(rgb)).toBe(out);
  });

  it("times read as local hours, minutes and seconds", () => {
    expect(timeOfDay(new Date(2026, 0, 2, 9, 5, 3).getTime())).toBe("09:05:03");
  });
});

describe("formatters and contrast", () => {
  it.each([
    [0, "0%"],
    [-1, "0%"],
    [0.44, "0.4%"],
    [12.6, "13%"],
  ])("cpu %s", (v, out) => expect(formatCpu(v)).toBe(out));
  it.each([
    [524288000, "500 MB"],
    [1072693248, "1023 MB"],
    [1073741824, "1.0 GB"],
    [1610612736, "1.5 GB"],
  ])("memory %s", (v, out) => expect(formatMemory(v)).toBe(out));

  it("reads three-digit colours as six, and refuses what is not hex", () => {
    expect(parseHex("#fff")).toEqual([255, 255, 255]);
    expect(parseHex("0E7E49")).toEqual([14, 126, 73]);
    expect(parseHex("rgb(1,2,3)")).toBeNull();
  });

  it("the light flavour's #fff raised surface still passes dark state colours", () => {
    clearContrastCache();
    const root = document.documentElement;
    root.style.setProperty("--state-crashed", "#c23e3e");
    root.style.setProperty("--surface-raised", "#fff");
    root.style.setProperty("--state-stopped", "#b9c0cb");
    expect(meetsContrast("--state-crashed", "raised", "light")).toBe(true);
    expect(meetsContrast("--state-stopped", "raised", "light")).toBe(false);
    expect(meetsContrast("--unset-colour", "raised", "light")).toBe(false);
  });
});

describe("home and find helpers", () => {
  const chars = (runs: { text: string; tone: number }[]) => runs.map((r) => r.text).join("");
  it("sparklines: levels, tones and the dotted rest", () => {
    const runs = sparkRuns([1, 2, 4, 8], 4);
    expect(chars(runs)).toBe("▂▃▅█");
    expect(runs.map((r) => r.tone)).toEqual([0, 1, 2, 3]);
    expect(sparkRuns(Array<number>(20).fill(0), 16)).toEqual([{ text: "▁".repeat(16), tone: 0 }]);
    expect(chars(sparkRuns([1, 2, 3], 16))).toMatch(/^.{3}·{13}$/u);
    expect(sparkRuns([], 0)).toEqual([]);
  });

  it.each([
    [null, "full"],
    [96, "full"],
    [90, "no-desc"],
    [80, "no-mem"],
    [60, "no-band"],
    [50, "no-band"],
  ] as const)("a list %s cells wide is %s", (cells, tier) => expect(pickTier(cells)).toBe(tier));

  it("find matches ignore case and the count keeps nine characters", () => {
    const entries = ["connection error", "ok", "ERROR again"].map((text, seq) => ({
      stream: "stdout",
      text,
      spans: [],
      ts: 0,
      seq,
    }));
    expect(findMatches(entries, "ERROR")).toEqual([0, 2]);
    expect(findMatches(entries, "")).toEqual([]);
    expect(countText(0, 0)).toBe("      0/0");
    expect(countText(1, 3)).toHaveLength(9);
    expect(countText(2000, 2000)).toBe("2000/2000");
  });

  it("tab overflow keeps the active entry and stops at the first that does not fit", () => {
    // fixed 100, gap 4, overflow button 60, strip 400: room 236 after the button.
    expect(chooseVisible([50, 50, 50], 100, 4, 60, 400, -1)).toEqual([0, 1, 2]);
    expect(chooseVisible([80, 80, 80, 80, 80], 100, 4, 60, 400, 4)).toEqual([0, 4]);
    expect(chooseVisible([80, 200, 10, 80], 100, 4, 60, 400, -1)).toEqual([0]);
  });
});
