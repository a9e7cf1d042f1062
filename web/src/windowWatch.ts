// Watching sizes: of an element, and of the window through the framework.
import { useEffect } from "react";
import { host } from "./bridge";

/** Runs `measure` now and whenever the element's size changes; returns the cleanup. */
export function observeSize(el: Element, measure: () => void): () => void {
  measure();
  if (typeof ResizeObserver === "undefined") return () => undefined;
  const observer = new ResizeObserver(() => measure());
  observer.observe(el);
  return () => observer.disconnect();
}

/**
 * Reads a window query at mount and after every "window-resized", never two
 * reads at once; only inside the application's window.
 */
export function useWindowQuery(op: string, onValue: (value: unknown) => void, what: string): void {
  useEffect(() => {
    const h = host();
    if (!h) return;
    let alive = true;
    let reading = false;
    const read = () => {
      if (reading) return;
      reading = true;
      h.op(op)
        .then(
          (v) => alive && onValue(v),
          (e) => console.error(`read ${what}:`, e),
        )
        .finally(() => (reading = false));
    };
    read();
    let unlisten: (() => void) | null = null;
    h.listen("window-resized", read).then(
      (u) => (alive ? (unlisten = u) : u()),
      (e) => console.error(`watch ${what}:`, e),
    );
    return () => {
      alive = false;
      unlisten?.();
    };
    // The query and its handler are fixed for the component's life.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
}
