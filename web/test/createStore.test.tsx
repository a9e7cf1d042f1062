import { describe, expect, it } from "vitest";
import { act, render } from "@testing-library/react";
import { createStore, useStoreSelector } from "../src/createStore";

describe("store selectors", () => {
  it("a component subscribes once for its life, however often it renders, and reads with its latest selector", () => {
    const store = createStore({ a: 1, b: 10, other: 0 });
    let subscriptions = 0;
    let releases = 0;
    const subscribe = store.subscribe;
    store.subscribe = (listener) => {
      subscriptions++;
      const release = subscribe(listener);
      return () => {
        releases++;
        release();
      };
    };
    function Probe({ field }: { field: "a" | "b" }) {
      const value = useStoreSelector(store, (s) => s[field]);
      return <span>{value}</span>;
    }
    const { container, rerender, unmount } = render(<Probe field="a" />);
    for (let i = 0; i < 5; i++) act(() => store.setState({ a: 2 + i }));
    rerender(<Probe field="b" />);
    expect(container.textContent).toBe("10");
    act(() => store.setState({ b: 11 }));
    expect(container.textContent).toBe("11");
    expect([subscriptions, releases]).toEqual([1, 0]);
    unmount();
    expect(releases).toBe(1);
  });
});
