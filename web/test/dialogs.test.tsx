import { afterEach, describe, expect, it, vi } from "vitest";
import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { Dialog, HelpTip, MenuItem, PopoverMenu } from "../src/ui/Dialog";

afterEach(() => cleanup());

describe("help tips", () => {
  it("Escape closes an open tip inside a dialog and leaves the dialog open", () => {
    const onClose = vi.fn();
    render(
      <Dialog title="Settings" onClose={onClose}>
        <HelpTip label="Editor">The command that opens a folder.</HelpTip>
      </Dialog>,
    );
    fireEvent.focus(screen.getByRole("button", { name: "About Editor" }));
    expect(screen.getByRole("tooltip").textContent).toBe("The command that opens a folder.");
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("tooltip")).toBeNull();
    expect(onClose).not.toHaveBeenCalled();
    // Closed, the text stays for assistive technology under the same id.
    const button = screen.getByRole("button", { name: "About Editor" });
    expect(document.getElementById(button.getAttribute("aria-describedby")!)!.textContent).toBe(
      "The command that opens a folder.",
    );
  });

  it("leaving with the mouse closes after 150 ms unless the pointer comes back", () => {
    vi.useFakeTimers();
    render(<HelpTip label="Port">Which port.</HelpTip>);
    const button = screen.getByRole("button", { name: "About Port" });
    fireEvent.mouseEnter(button);
    fireEvent.mouseLeave(button);
    act(() => void vi.advanceTimersByTime(100));
    fireEvent.mouseEnter(screen.getByRole("tooltip"));
    act(() => void vi.advanceTimersByTime(200));
    expect(screen.queryByRole("tooltip")).not.toBeNull();
    fireEvent.mouseLeave(screen.getByRole("tooltip"));
    act(() => void vi.advanceTimersByTime(151));
    expect(screen.queryByRole("tooltip")).toBeNull();
    vi.useRealTimers();
  });
});

describe("stacked layers", () => {
  it("Escape closes only the newest of two dialogs, or the dialog opened over a menu", () => {
    const under = vi.fn();
    const over = vi.fn();
    render(
      <>
        <Dialog title="Settings" onClose={under}>
          body
        </Dialog>
        <Dialog title="That did not work" onClose={over}>
          body
        </Dialog>
      </>,
    );
    fireEvent.keyDown(window, { key: "Escape" });
    expect([under.mock.calls.length, over.mock.calls.length]).toEqual([0, 1]);

    // A dialog opened from a menu that stays open takes Escape first.
    cleanup();
    const menu = vi.fn();
    const dialog = vi.fn();
    const Page = ({ withDialog }: { withDialog: boolean }) => (
      <>
        <PopoverMenu align="left" label="Editors" onClose={menu}>
          <MenuItem label="Zed" onClick={() => undefined} />
        </PopoverMenu>
        {withDialog && (
          <Dialog title="Settings" onClose={dialog}>
            body
          </Dialog>
        )}
      </>
    );
    const page = render(<Page withDialog={false} />);
    page.rerender(<Page withDialog />);
    fireEvent.keyDown(document.activeElement!, { key: "Escape" });
    expect([menu.mock.calls.length, dialog.mock.calls.length]).toEqual([0, 1]);
  });
});

describe("menus", () => {
  function Menu() {
    const [open, setOpen] = useState(false);
    return (
      <div>
        <button onClick={() => setOpen(true)}>Options</button>
        {open && (
          <PopoverMenu align="right" label="Options" onClose={() => setOpen(false)}>
            <MenuItem label="First" onClick={() => undefined} />
            <MenuItem label="Second" qualifier="Harbor" meta="exit 2" onClick={() => undefined} />
          </PopoverMenu>
        )}
      </div>
    );
  }

  it("arrows wrap around, Escape closes and gives the focus back", () => {
    render(<Menu />);
    const opener = screen.getByRole("button", { name: "Options" });
    opener.focus();
    fireEvent.click(opener);
    expect(document.activeElement?.textContent).toBe("First");
    fireEvent.keyDown(document, { key: "ArrowUp" });
    expect(document.activeElement?.textContent).toContain("Second");
    fireEvent.keyDown(document, { key: "ArrowDown" });
    expect(document.activeElement?.textContent).toBe("First");
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("group")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });
});
