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
};

export const STATUS = {
  connecting: "Connecting…",
  noSession: "No interactive session. Start this service in Harbrine to type into it.",
  shellEnded: "Shell ended. Close this tab to start a new shell.",
  sessionEnded: "Session ended. Start this service for a new run.",
  unavailable: "Terminal connection unavailable",
} as const;

type Api = Pick<typeof BackendApi, "terminalRead" | "terminalWrite" | "terminalResize">;

export class TerminalSession {
  offset = 0;
  generation: number | null = null;
  alive = false;
  status: string = STATUS.connecting;
  lastSize: { generation: number; cols: number; rows: number } | null = null;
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
    let reply;
    try {
      reply = await this.api.terminalRead(this.id, this.offset);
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
    const bytes = reply.bytes;
    if (reply.generation !== this.generation) {
      // A new run: start over from its first byte. Bytes read from another
      // offset than 0 may miss the run's start, so they are read again.
      const fromStart = reply.reset || this.offset === 0;
      this.generation = reply.generation;
      this.emulator.reset();
      this.fit();
      if (!fromStart) {
        this.offset = 0;
        return;
      }
    } else if (reply.reset && this.offset !== 0) {
      this.emulator.reset();
    }
    this.offset = reply.end;
    if (bytes.length > 0) {
      await this.emulator.write(Uint8Array.from(bytes));
      if (this.stopped) return;
      this.fit();
    }
  }

  start(): void {
    const loop = async () => {
      await this.step();
      if (!this.stopped) this.timer = setTimeout(loop, this.pauseMs);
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
