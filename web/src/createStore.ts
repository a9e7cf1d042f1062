// A single state object with shallow-merge updates and identity-based
// selectors; subscribers get the new and the previous state.
import { useSyncExternalStore } from "react";

export type Listener<S> = (state: S, previous: S) => void;
export type Update<S> = Partial<S> | ((state: S) => Partial<S> | S);

export type Store<S> = {
  getState(): S;
  setState(update: Update<S>): void;
  subscribe(listener: Listener<S>): () => void;
};

export function createStore<S extends object>(initial: S): Store<S> {
  let state = initial;
  const listeners = new Set<Listener<S>>();
  return {
    getState: () => state,
    setState(update) {
      const partial = typeof update === "function" ? update(state) : update;
      if (partial === state) return;
      const previous = state;
      state = { ...state, ...partial };
      for (const l of [...listeners]) l(state, previous);
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

export function useStoreSelector<S, T>(store: Store<S>, selector: (state: S) => T): T {
  return useSyncExternalStore(
    (notify) => store.subscribe(notify),
    () => selector(store.getState()),
    () => selector(store.getState()),
  );
}
