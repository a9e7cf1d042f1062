// jsdom lacks matchMedia and ResizeObserver; tests get controllable stand-ins.
import { afterEach } from "vitest";

type MediaListener = (e: { matches: boolean; media: string }) => void;
const media = new Map<string, { matches: boolean; listeners: Set<MediaListener> }>();

export function setMedia(query: string, matches: boolean): void {
  const entry = media.get(query) ?? { matches, listeners: new Set() };
  entry.matches = matches;
  media.set(query, entry);
  for (const l of entry.listeners) l({ matches, media: query });
}

Object.defineProperty(window, "matchMedia", {
  configurable: true,
  value: (query: string) => {
    if (!media.has(query)) media.set(query, { matches: query.includes("dark"), listeners: new Set() });
    const entry = media.get(query)!;
    return {
      get matches() {
        return entry.matches;
      },
      media: query,
      addEventListener: (_: string, l: MediaListener) => entry.listeners.add(l),
      removeEventListener: (_: string, l: MediaListener) => entry.listeners.delete(l),
      addListener: (l: MediaListener) => entry.listeners.add(l),
      removeListener: (l: MediaListener) => entry.listeners.delete(l),
    };
  },
});

class ResizeObserverStandIn {
  static all = new Set<ResizeObserverStandIn>();
  constructor(public callback: ResizeObserverCallback) {
    ResizeObserverStandIn.all.add(this);
  }
  observe() {}
  unobserve() {}
  disconnect() {
    ResizeObserverStandIn.all.delete(this);
  }
}
globalThis.ResizeObserver = ResizeObserverStandIn;
export const resizeAll = () => {
  for (const o of ResizeObserverStandIn.all) o.callback([], o);
};

afterEach(() => {
  delete window.__HARBRINE__;
});
