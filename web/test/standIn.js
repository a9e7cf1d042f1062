// A scripted stand-in of window.__HARBRINE__ (the page contract of the
// program's bridge): commands, events, framework operations and the
// clipboard. Self-contained, so the browser tests can inject it as it is.
//
// scenario.commands: name -> a value to resolve with, { reject: value }, or
//   (in unit tests) a function (args, standIn) returning a value or promise.
// scenario.ops: framework operation name -> the same forms.
// scenario.terminals: id -> { generation, alive, text } for a cat-like
//   session: what is written to it is echoed back into its output.
export function installStandIn(win, scenario) {
  scenario = scenario || {};
  const commands = Object.assign({}, scenario.commands || {});
  const ops = Object.assign(
    {
      "app.version": "0.1.8",
      "window.is_maximized": false,
      "window.is_fullscreen": false,
      "window.minimize": null,
      "window.toggle_maximize": null,
      "window.close": null,
      "app.quit": null,
      "window.start_dragging": null,
      "dialog.open": null,
      "opener.open_url": null,
      "window.set_theme": { reject: "window.set_theme not allowed" },
    },
    scenario.ops || {},
  );
  const listeners = new Map();
  const calls = [];
  const opCalls = [];
  const clipboard = [];
  const encoder = new TextEncoder();
  const terminals = {};
  for (const [id, t] of Object.entries(scenario.terminals || {})) {
    terminals[id] = {
      generation: t.generation || 1,
      alive: t.alive !== false,
      bytes: Array.from(encoder.encode(t.text || "")),
      start: 0,
      pid: 4242,
    };
  }

  const later = (fn) =>
    new Promise((resolve, reject) =>
      setTimeout(() => {
        try {
          resolve(fn());
        } catch (e) {
          reject(e);
        }
      }, 0),
    );

  function answer(table, name, args, notFound) {
    if (!(name in table)) {
      if (notFound !== undefined) return Promise.reject(notFound);
      return Promise.resolve(null);
    }
    const entry = table[name];
    if (typeof entry === "function") return later(() => entry(args, standIn)).then((v) => v);
    if (entry && typeof entry === "object" && "reject" in entry && Object.keys(entry).length === 1) {
      return later(() => {
        throw entry.reject;
      });
    }
    return later(() => JSON.parse(JSON.stringify(entry === undefined ? null : entry)));
  }

  // Where the last `lines` lines from `from` begin, as the core finds it.
  function linesStart(t, from, end, lines) {
    const at = (i) => t.bytes[i - t.start];
    let scan = end > from && at(end - 1) === 10 ? end - 1 : end;
    let begin = end;
    for (let k = 0; k < lines; k++) {
      let i = scan - 1;
      while (i >= from && at(i) !== 10) i--;
      if (i < from) return from;
      scan = i;
      begin = i + 1;
    }
    return begin;
  }

  function base64(bytes) {
    let text = "";
    for (let i = 0; i < bytes.length; i += 4096) text += String.fromCharCode(...bytes.slice(i, i + 4096));
    return btoa(text);
  }

  function terminalCommand(name, args) {
    const t = terminals[args.id];
    if (name === "terminal_read") {
      if (!t) return null;
      const end = t.start + t.bytes.length;
      const after = args.after;
      const outside = after < t.start || after > end;
      const cursor = outside ? t.start : after;
      const from = args.lines === undefined ? cursor : linesStart(t, cursor, end, args.lines);
      return {
        generation: t.generation,
        start: from,
        end,
        reset: outside || from > cursor,
        data: base64(t.bytes.slice(from - t.start)),
        alive: t.alive,
        pid: t.pid,
      };
    }
    if (name === "terminal_write") {
      if (!t) throw "terminal session is unavailable";
      if (args.generation !== t.generation) throw "terminal session was replaced";
      if (!t.alive) throw "terminal session has ended";
      const echoed = args.bytes.flatMap((b) => (b === 13 ? [13, 10] : [b]));
      t.bytes.push(...echoed);
      return null;
    }
    if (name === "terminal_resize") {
      if (!args.cols || !args.rows) throw "terminal size must be positive";
      if (t) t.size = { cols: args.cols, rows: args.rows };
      return null;
    }
    return undefined;
  }

  const standIn = {
    calls,
    opCalls,
    clipboard,
    terminals,
    commands,
    ops,
    listeners,
    /** Calls made to one command, oldest first. */
    callsOf(name) {
      return calls.filter((c) => c.name === name).map((c) => c.args);
    },
    set(name, entry) {
      commands[name] = entry;
    },
    setOp(name, entry) {
      ops[name] = entry;
    },
    emit(event, payload) {
      for (const handler of [...(listeners.get(event) || [])]) handler(JSON.parse(JSON.stringify(payload)));
    },
    /** Appends output to a scripted terminal session. */
    output(id, text) {
      terminals[id].bytes.push(...encoder.encode(text));
    },
    /**
     * Sends n lines every interval as "service-log" events, for a duration or
     * for a number of ticks, whichever ends first (ticks give the same lines
     * however late the timer fires).
     */
    streamLogs(id, perTick, intervalMs, durationMs, ticks = Infinity) {
      let sent = 0;
      let ticked = 0;
      const started = Date.now();
      return new Promise((resolve) => {
        const timer = setInterval(() => {
          const lines = [];
          for (let i = 0; i < perTick; i++) {
            sent++;
            lines.push({
              stream: i % 7 === 0 ? "stderr" : "stdout",
              text: `line ${sent} GET /api/items?page=${sent % 50} 200 ${sent % 97}ms`,
              spans: [],
              ts: Date.now(),
            });
          }
          standIn.emit("service-log", { service_id: id, lines });
          if (++ticked >= ticks || Date.now() - started >= durationMs) {
            clearInterval(timer);
            resolve(sent);
          }
        }, intervalMs);
      });
    },
  };

  win.__HARBRINE__ = {
    invoke(name, args) {
      calls.push({ name, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) });
      if (!(name in commands) && name.startsWith("terminal_")) {
        return later(() => {
          const v = terminalCommand(name, args);
          return v === undefined ? null : v;
        });
      }
      return answer(commands, name, args, scenario.strict ? `Command ${name} not found` : undefined);
    },
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return later(() => () => listeners.get(event).delete(handler));
    },
    op(name, args) {
      opCalls.push({ name, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) });
      return answer(ops, name, args, `${name} not allowed`);
    },
  };

  try {
    Object.defineProperty(win.navigator, "clipboard", {
      configurable: true,
      value: {
        writeText: (text) => {
          clipboard.push(text);
          return Promise.resolve();
        },
      },
    });
  } catch {
    // a browser that refuses the override keeps its own clipboard
  }
  win.__standIn = standIn;
  return standIn;
}
