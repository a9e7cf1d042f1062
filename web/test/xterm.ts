// jsdom has no canvas: the emulator and its add-ons are stand-ins that record
// what they are given. Tests mock the three packages with this module.
export class Terminal {
  static last: Terminal | null = null;
  cols = 80;
  rows = 24;
  options: Record<string, unknown>;
  scrolledToBottom = 0;
  constructor(options: Record<string, unknown>) {
    this.options = options;
    Terminal.last = this;
  }
  loadAddon() {}
  open() {}
  focus() {}
  reset() {}
  clear() {}
  refresh() {}
  dispose() {}
  scrollToBottom() {
    this.scrolledToBottom++;
  }
  write(_: Uint8Array, done: () => void) {
    done();
  }
  onData() {
    return { dispose() {} };
  }
  onBinary() {
    return { dispose() {} };
  }
}
export class FitAddon {
  fit() {}
}
export class SearchAddon {
  findNext() {}
  findPrevious() {}
}
