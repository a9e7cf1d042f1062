import { describe, expect, it, vi } from "vitest";
import { BEHIND_PACE, STATUS, TerminalSession, decodeBytes, type Emulator } from "../src/screens/terminalSession";
import type { TerminalReadReply } from "../src/types";

// A session driven one read at a time against scripted replies.
function rig(id = "s1") {
  const replies: (TerminalReadReply | Error)[] = [];
  const reads: number[] = [];
  const written: number[][] = [];
  const api = {
    terminalRead: vi.fn(async (_id: string, after: number) => {
      reads.push(after);
      const next = replies.shift();
      if (next instanceof Error) throw next;
      return next ?? null;
    }),
    terminalWrite: vi.fn(async () => null),
    terminalResize: vi.fn(async () => null),
  };
  const screen: string[] = [];
  let size = { cols: 80, rows: 24 };
  const emulator: Emulator = {
    reset: () => screen.push("<reset>"),
    write: async (bytes) => {
      written.push([...bytes]);
      screen.push(new TextDecoder().decode(bytes));
    },
    fit: () => size,
    refresh: () => undefined,
    lines: () => ({ screen: size.rows, kept: 2000 + size.rows }),
  };
  const statuses: string[] = [];
  const session = new TerminalSession(id, emulator, (s) => statuses.push(s), api);
  const reply = (over: Partial<NonNullable<TerminalReadReply>> & { text?: string }) => {
    const bytes = new TextEncoder().encode(over.text ?? "");
    const data = btoa(String.fromCharCode(...bytes));
    replies.push({ generation: 1, start: 0, end: bytes.length, reset: false, alive: true, pid: 9, data, ...over });
  };
  const setSize = (s: typeof size) => (size = s);
  return { session, api, reads, written, screen, statuses, replies, reply, setSize };
}

describe("read loop", () => {
  it("reads from the offset it reached and reports the size once per generation", async () => {
    const r = rig();
    r.reply({ text: "hello", end: 5 });
    r.reply({ text: " world", start: 0, end: 11 });
    await r.session.step();
    await r.session.step();
    expect(r.reads).toEqual([0, 5]);
    expect(r.screen).toEqual(["<reset>", "hello", " world"]);
    expect(r.api.terminalResize).toHaveBeenCalledTimes(1);
    expect(r.api.terminalResize).toHaveBeenCalledWith("s1", 1, 80, 24);
    expect(r.statuses).toEqual([""]);
  });

  it("a restart read from a later offset discards the bytes and reads the new run from 0", async () => {
    const r = rig();
    r.reply({ text: "old run", end: 7 });
    await r.session.step();
    // The new run's bytes from offset 7 would miss its first seven bytes.
    r.reply({ generation: 2, text: "run", start: 0, end: 10 });
    r.reply({ generation: 2, text: "second run", end: 10 });
    await r.session.step();
    await r.session.step();
    expect(r.reads).toEqual([0, 7, 0]);
    expect(r.screen).toEqual(["<reset>", "old run", "<reset>", "second run"]);
    expect(r.api.terminalResize).toHaveBeenLastCalledWith("s1", 2, 80, 24);
  });

  it("a reset reply after overflow clears the screen and shows what the ring still holds", async () => {
    const r = rig();
    r.reply({ text: "abc", end: 3 });
    r.reply({ text: "tail", start: 900, end: 904, reset: true });
    await r.session.step();
    await r.session.step();
    expect(r.screen).toEqual(["<reset>", "abc", "<reset>", "tail"]);
    expect(r.session.offset).toBe(904);
  });

  it("asks for no more lines than the emulator keeps and writes the bytes exactly", async () => {
    const r = rig();
    const raw = [0x79, 0x0d, 0x0a, 0xc3, 0xa9, 0x00, 0xff, 0x1b];
    r.reply({ data: btoa(String.fromCharCode(...raw)), end: raw.length });
    await r.session.step();
    r.setSize({ cols: 80, rows: 30 });
    r.reply({ start: raw.length, end: raw.length });
    await r.session.step();
    expect(r.api.terminalRead.mock.calls).toEqual([
      ["s1", 0, 2024],
      ["s1", raw.length, 2030],
    ]);
    expect(r.written).toEqual([raw]);
  });

  it("while output outruns the reads, reads only the screen, then the history once caught up", async () => {
    const r = rig();
    const script = [
      { text: "a\n", end: 2 },
      { text: "flood", start: 900, end: 1000, reset: true },
      { text: "more", start: 1990, end: 2000, reset: true },
      { text: "calm", start: 2000, end: 2004 },
      { text: "history calm", start: 100, end: 2004, reset: true },
      { start: 2004, end: 2004 },
    ];
    for (const over of script) {
      r.reply(over);
      await r.session.step();
    }
    expect(r.api.terminalRead.mock.calls.map((c) => c.slice(1))).toEqual([
      [0, 2024],
      [2, 2024],
      [1000, 24],
      [2000, 24],
      [0, 2024],
      [2004, 2024],
    ]);
    expect(r.screen).toEqual([
      "<reset>",
      "a\n",
      "<reset>",
      "flood",
      "<reset>",
      "more",
      "calm",
      "<reset>",
      "history calm",
    ]);
    expect(r.session.offset).toBe(2004);
    expect(r.session.behind).toBe(false);
  });

  it("a first read of a long history is whole: neither behind nor read again", async () => {
    const r = rig();
    r.reply({ text: "last lines", start: 5000, end: 6000, reset: true });
    r.reply({ start: 6000, end: 6000 });
    await r.session.step();
    await r.session.step();
    expect(r.reads).toEqual([0, 6000]);
    expect(r.session.behind).toBe(false);
  });

  it("reads less often while behind", async () => {
    vi.useFakeTimers();
    try {
      const r = rig();
      r.reply({ text: "a", end: 1 });
      r.reply({ text: "b", start: 50, end: 60, reset: true });
      r.reply({ start: 60, end: 60 });
      r.session.start();
      await vi.advanceTimersByTimeAsync(0);
      await vi.advanceTimersByTimeAsync(100);
      expect(r.reads).toEqual([0, 1]);
      await vi.advanceTimersByTimeAsync(100 * BEHIND_PACE - 1);
      expect(r.reads).toEqual([0, 1]);
      await vi.advanceTimersByTimeAsync(1);
      expect(r.reads).toEqual([0, 1, 60]);
      r.session.stop();
    } finally {
      vi.useRealTimers();
    }
  });

  it.each([
    ["s1", null, STATUS.noSession],
    ["s1", { alive: false }, STATUS.sessionEnded],
    ["runner:3", { alive: false }, STATUS.shellEnded],
    ["s1", new Error("gone"), STATUS.unavailable],
  ] as const)("%s with %o shows its status", async (id, over, text) => {
    const r = rig(id);
    if (over instanceof Error) r.replies.push(over);
    else if (over) r.reply(over);
    await r.session.step();
    expect(r.session.status).toBe(text);
  });

  it("sends the size again only when it changed, and again after a failed report", async () => {
    const r = rig();
    r.reply({});
    await r.session.step();
    r.session.fit();
    expect(r.api.terminalResize).toHaveBeenCalledTimes(1);
    r.api.terminalResize.mockRejectedValueOnce("busy");
    r.setSize({ cols: 100, rows: 30 });
    r.session.fit();
    await Promise.resolve();
    await Promise.resolve();
    r.session.fit();
    expect(r.api.terminalResize.mock.calls.map((c) => c.slice(2))).toEqual([
      [80, 24],
      [100, 30],
      [100, 30],
    ]);
  });
});

describe("input", () => {
  it("is sent in order with the known generation, and dropped while no live session is known", async () => {
    const r = rig();
    r.session.input("lost");
    r.reply({ generation: 4 });
    await r.session.step();
    r.session.input("é");
    r.session.input("\x1b[M !!", true);
    await r.session.drained();
    expect(r.api.terminalWrite.mock.calls).toEqual([
      ["s1", 4, [0xc3, 0xa9]],
      ["s1", 4, [0x1b, 0x5b, 0x4d, 0x20, 0x21, 0x21]],
    ]);
    r.reply({ generation: 4, alive: false });
    await r.session.step();
    r.session.input("late");
    await r.session.drained();
    expect(r.api.terminalWrite).toHaveBeenCalledTimes(2);
  });

  it("a stopped pane drops a reply that arrives late", async () => {
    const r = rig();
    let release!: () => void;
    r.api.terminalRead.mockImplementationOnce(
      () =>
        new Promise(
          (ok) =>
            (release = () => ok({ generation: 1, start: 0, end: 1, reset: false, alive: true, pid: 1, data: "QQ==" })),
        ),
    );
    const step = r.session.step();
    r.session.stop();
    release();
    await step;
    expect(r.screen).toEqual([]);
  });
});

describe("decodeBytes", () => {
  it("reads every byte value back, without the platform's own decoder too", () => {
    const raw = Uint8Array.from({ length: 256 }, (_, i) => i);
    const text = btoa(String.fromCharCode(...raw));
    expect(decodeBytes(text)).toEqual(raw);
    const host = Uint8Array as unknown as Record<string, unknown>;
    const native = Object.getOwnPropertyDescriptor(host, "fromBase64");
    delete host.fromBase64;
    try {
      expect(decodeBytes(text)).toEqual(raw);
      expect(decodeBytes("")).toEqual(new Uint8Array());
    } finally {
      if (native) Object.defineProperty(host, "fromBase64", native);
    }
  });
});
