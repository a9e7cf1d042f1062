import { useRef } from "react";

/**
 * A ref that holds `value` as of the latest render. Handlers called later (a
 * shortcut, a key listener, a timer) read it and so always act on the latest
 * props, while whatever holds the ref is set up once and never rebound.
 */
export function useLatest<T>(value: T): { readonly current: T } {
  const ref = useRef(value);
  ref.current = value;
  return ref;
}
