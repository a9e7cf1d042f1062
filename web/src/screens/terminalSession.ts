// The read loop, input and size reports of one terminal pane, apart from the
// emulator so that its rules can be driven step by step.
import { BackendApi } from "../bridge";

export type Emulator = {
  /** Clears screen and scrollback. */
  reset(): void;
  /** Resolves once the emulator has consumed the bytes. */
  write(bytes: Uint8Array): Promise<void>;
  /** Fits to the host; throws while the host has no size. */
  fit(): { cols: number; rows: number };
  refresh(): void;
  /** The lines its screen shows, and all it keeps: the screen and the scrollback. */
  lines(): { screen: number; kept: number };
};

/** The reply's Base64 text as bytes. */
export function decodeBytes(data: string): Uint8Array {
  const native = (Uint8Array as { fromBase64?: (text: string) => Uint8Array }).fromBase64;
  if (native) return native.call(Uint8Array, data);
  const text = atob(data);
  const bytes = new Uint8Array(text.length);
  for (let i = 0; i < text.length; i++) bytes[i] = text.charCodeAt(i);
  return bytes;
}

export const STATUS = {
  connecting: "Connecting…",
  noSession: "No interactive session. Start this service in Harbrine to type into it.",
  shellEnded: "Shell ended. Close this tab to start a new shell.",
  sessionEnded: "Session ended. Start this service for a new run.",
  unavailable: "Terminal connection unavailable",
} as const;

/** How many pauses a read waits while the session is behind. */
export const BEHIND_PACE = 4;

type Api = Pick<typeof BackendApi, "terminalRead" | "terminalWrite" | "terminalResize">;

export class TerminalSession {
  offset = 0;
  generation: number | null = null;
  alive = false;
  status: string = STATUS.connecting;
  lastSize: { generation: number; cols: number; rows: number } | null = null;
  /** Output came faster than the reads: they show only the newest screen, less often. */
  behind = false;
  /** A read while behind left the scrollback out: once caught up, it is read again. */
  private partial = false;
  private rebuild = false;
  private chain: Promise<unknown> = Promise.resolve();
  private timer: ReturnType<typeof setTimeout> | null = null;
  private stopped = false;

  constructor(
    readonly id: string,
    private emulator: Emulator,
    private onStatus: (text: string) => void,
    private api: Api = BackendApi,
    private pauseMs = 100,
  ) {}

  private setStatus(text: string) {
    if (text === this.status) return;
    this.status = text;
    this.onStatus(text);
  }

  /** One read; the loop schedules the next one after it has finished. */
  async step(): Promise<void> {
    // Output beyond what the emulator keeps would only scroll through it;
    // while behind, beyond its screen.
    const { screen, kept } = this.emulator.lines();
    const lines = this.behind ? screen : kept;
    const from = this.offset;
    let reply;
    try {
      reply = await this.api.terminalRead(this.id, from, lines);
    } catch {
      if (!this.stopped) this.setStatus(STATUS.unavailable);
      return;
    }
    if (this.stopped) return;
    if (reply === null) {
      this.setStatus(STATUS.noSession);
      return;
    }
    this.alive = reply.alive;
    this.setStatus(reply.alive ? "" : this.id.startsWith("runner:") ? STATUS.shellEnded : STATUS.sessionEnded);
    if (reply.generation !== this.generation) {
      // A new run: start over from its first byte. Bytes read from another
      // offset than 0 may miss the run's start, so they are read again.
      const fromStart = reply.reset || from === 0;
      this.generation = reply.generation;
      this.behind = this.partial = this.rebuild = false;
      this.emulator.reset();
      this.fit();
      if (!fromStart) {
        this.offset = 0;
        return;
      }
    } else {
      if (this.rebuild || (reply.reset && from !== 0)) this.emulator.reset();
      // New output that did not fit what was asked for outruns the reads.
      if (from !== 0) this.behind = reply.reset;
    }
    if (reply.reset && lines < kept) this.partial = true;
    this.rebuild = false;
    this.offset = reply.end;
    if (reply.data !== "") {
      await this.emulator.write(decodeBytes(reply.data));
      if (this.stopped) return;
      this.fit();
    }
    if (!this.behind && this.partial) {
      this.partial = false;
      this.rebuild = true;
      this.offset = 0;
    }
  }

  start(): void {
    const loop = async () => {
      await this.step();
      // While output outruns the reads, each read shows only the newest
      // screen: fewer of them show the same flood for a fraction of the work.
      if (!this.stopped) this.timer = setTimeout(loop, this.behind ? this.pauseMs * BEHIND_PACE : this.pauseMs);
    };
    void loop();
  }

  stop(): void {
    this.stopped = true;
    if (this.timer) clearTimeout(this.timer);
  }

  /** Null while the host has no size yet. */
  private measure(): { cols: number; rows: number } | null {
    try {
      return this.emulator.fit();
    } catch {
      return null;
    }
  }

  fit(): void {
    const size = this.measure();
    if (!size) return;
    this.emulator.refresh();
    this.report(size);
  }

  /** After a text size change: always report the new size. */
  refit(): void {
    const size = this.measure();
    if (!size || this.generation === null) return;
    this.lastSize = { generation: this.generation, ...size };
    this.api.terminalResize(this.id, this.generation, size.cols, size.rows).catch(() => undefined);
  }

  private report(size: { cols: number; rows: number }) {
    const generation = this.generation;
    if (generation === null) return;
    const last = this.lastSize;
    if (last && last.generation === generation && last.cols === size.cols && last.rows === size.rows) return;
    const sent = { generation, ...size };
    this.lastSize = sent;
    this.api.terminalResize(this.id, generation, size.cols, size.rows).catch(() => {
      if (this.lastSize === sent) this.lastSize = null;
    });
  }

  /** Typed text is UTF-8; binary input (mouse reports) is one byte per character code. */
  input(data: string, binary = false): void {
    if (this.generation === null || !this.alive || this.stopped) return;
    const bytes = binary ? Array.from(data, (c) => c.charCodeAt(0) & 0xff) : [...new TextEncoder().encode(data)];
    const generation = this.generation;
    this.chain = this.chain.then(() => this.api.terminalWrite(this.id, generation, bytes).catch(() => undefined));
  }

  /** Resolves when every write queued so far has been answered. */
  drained(): Promise<unknown> {
    return this.chain;
  }
}
