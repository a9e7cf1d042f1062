import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { PortList, copyAddress, firstWebPort, httpAddress, isWebPort } from "../src/ui/ports";
import { standIn } from "./fixtures";

const v4 = (port: number) => ({ port, host: "127.0.0.1" });

describe("port addresses", () => {
  it.each([
    [v4(5432), "postgresql://127.0.0.1:5432", false],
    [v4(27019), "mongodb://127.0.0.1:27019", false],
    [v4(6380), "redis://127.0.0.1:6380", false],
    [v4(1433), "sqlserver://127.0.0.1:1433", false],
    [v4(11211), "127.0.0.1:11211", false],
    [{ port: 9092, host: "::1" }, "[::1]:9092", false],
    [v4(3000), "http://127.0.0.1:3000", true],
    [{ port: 5173, host: "::1" }, "http://[::1]:5173", true],
    [{ port: 8080, host: "127.0.0.1", container: "web-1" }, "http://127.0.0.1:8080", true],
  ])("%o copies %s (web port: %s)", (record, address, web) => {
    expect(copyAddress(record)).toBe(address);
    expect(isWebPort(record.port)).toBe(web);
    if (web) expect(httpAddress(record)).toBe(address);
  });

  it.each([
    [undefined, null],
    [[], null],
    [[v4(5432), v4(6379)], null],
    [[v4(5432), v4(3000), v4(4000)], 3000],
  ])("the first web port of %o is %s", (records, port) => {
    expect(firstWebPort(records)?.port ?? null).toBe(port);
  });
});

describe("port list", () => {
  beforeEach(() => vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] }));
  afterEach(() => {
    cleanup();
    vi.useRealTimers();
  });

  it("Open shows only for web ports and opens the HTTP address", async () => {
    const host = standIn();
    render(<PortList records={[v4(5432), { port: 5173, host: "::1" }]} />);
    expect(screen.queryByRole("button", { name: "Open postgresql://127.0.0.1:5432" })).toBeNull();
    expect(screen.getAllByRole("button", { name: /^Open / }).length).toBe(1);
    fireEvent.click(screen.getByRole("button", { name: "Open http://[::1]:5173" }));
    expect(
      host.opCalls.filter((c: { name: string }) => c.name === "opener.open_url").map((c: { args: unknown }) => c.args),
    ).toEqual([{ url: "http://[::1]:5173" }]);
  });

  it("Copied moves to the port copied last and turns back one second after its copy", async () => {
    const host = standIn();
    render(<PortList records={[v4(5432), v4(3000)]} />);
    const a = screen.getByRole("button", { name: "Copy postgresql://127.0.0.1:5432" });
    const b = screen.getByRole("button", { name: "Copy http://127.0.0.1:3000" });
    fireEvent.click(a);
    await act(async () => {});
    act(() => void vi.advanceTimersByTime(600));
    fireEvent.click(b);
    await act(async () => {});
    expect([a.textContent, b.textContent]).toEqual(["Copy", "Copied"]);
    act(() => void vi.advanceTimersByTime(900));
    expect(b.textContent).toBe("Copied");
    act(() => void vi.advanceTimersByTime(100));
    expect(b.textContent).toBe("Copy");
    expect(host.clipboard).toEqual(["postgresql://127.0.0.1:5432", "http://127.0.0.1:3000"]);
  });

  it("a refused copy changes nothing on screen and is logged", async () => {
    standIn();
    const refused = vi.spyOn(navigator.clipboard, "writeText").mockRejectedValue(new Error("denied"));
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    try {
      render(<PortList records={[v4(3000)]} />);
      fireEvent.click(screen.getByRole("button", { name: "Copy http://127.0.0.1:3000" }));
      await act(async () => {});
      expect(screen.getByRole("button", { name: "Copy http://127.0.0.1:3000" }).textContent).toBe("Copy");
      expect(logged).toHaveBeenCalledWith("copy:", expect.any(Error));
    } finally {
      refused.mockRestore();
      logged.mockRestore();
    }
  });
});
