// A single state object with shallow-merge updates and identity-based
// selectors; subscribers get the new and the previous state. An update may be
// announced "soon": it applies at once, and every such update of one task is
// announced together, so a burst of a hundred events runs the subscribers
// once, not a hundred times. While the store is held (the window is hidden),
// such updates wait to be announced until it is released.
import { useSyncExternalStore } from "react";

export type Listener<S> = (state: S, previous: S) => void;
export type Update<S> = Partial<S> | ((state: S) => Partial<S> | S);
export type Announce = "now" | "soon";

export type Store<S> = {
  getState: () => S;
  setState: (update: Update<S>, announce?: Announce) => void;
  subscribe: (listener: Listener<S>) => () => void;
  /** Holds back the announcement of "soon" updates while `on`; releasing announces what waited. */
  hold: (on: boolean) => void;
};

export function createStore<S extends object>(initial: S): Store<S> {
  let state = initial;
  const listeners = new Set<Listener<S>>();
  // The state before the first update still waiting to be announced.
  let unannounced: S | null = null;
  let held = false;
  const announce = (previous: S) => {
    for (const l of [...listeners]) l(state, previous);
  };
  const announceLater = () =>
    queueMicrotask(() => {
      if (held || unannounced === null) return;
      const before = unannounced;
      unannounced = null;
      announce(before);
    });
  return {
    getState: () => state,
    setState(update, when = "now") {
      const partial = typeof update === "function" ? update(state) : update;
      if (partial === state) return;
      const previous = state;
      state = { ...state, ...partial };
      if (when === "now") {
        announce(previous);
        return;
      }
      if (unannounced !== null) return;
      unannounced = previous;
      if (!held) announceLater();
    },
    hold(on) {
      held = on;
      if (!on && unannounced !== null) announceLater();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

export function useStoreSelector<S, T>(store: Store<S>, selector: (state: S) => T): T {
  const read = () => selector(store.getState());
  // The store's own subscribe keeps one identity, so a component subscribes
  // once for its life rather than again after every render.
  return useSyncExternalStore(store.subscribe, read, read);
}
