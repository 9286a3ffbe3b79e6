import { fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useRef, useState } from "react";
import { describe, expect, it } from "vitest";
import { Menu } from "./Menu";

function MenuButton() {
  const [open, setOpen] = useState(false);
  const opener = useRef<HTMLButtonElement>(null);
  return (
    <>
      <button type="button">before</button>
      <button ref={opener} type="button" onClick={() => setOpen(!open)}>
        options
      </button>
      {open && (
        <Menu onClose={() => setOpen(false)} returnFocus={opener}>
          <button type="button" role="menuitem" tabIndex={-1}>
            one
          </button>
          <button type="button" role="menuitem" tabIndex={-1}>
            two
          </button>
        </Menu>
      )}
    </>
  );
}

describe("Menu", () => {
  it.each([
    ["Escape", { key: "Escape", code: "Escape" }],
    ["Tab", { key: "Tab", code: "Tab" }],
    ["Shift+Tab", { key: "Tab", code: "Tab", shiftKey: true }],
    // as WebKitGTK sends it from a keyboard
    ["Shift+Tab, key Unidentified", { key: "Unidentified", code: "Tab", shiftKey: true }],
  ])("closes on %s with the focus back on its opener", async (_, key) => {
    const user = userEvent.setup();
    render(<MenuButton />);
    await user.click(screen.getByRole("button", { name: "options" }));
    await user.keyboard("{ArrowDown}");
    expect(screen.getByRole("menuitem", { name: "two" })).toHaveFocus();
    fireEvent.keyDown(document.activeElement!, key);
    expect(screen.queryByRole("menu")).toBeNull();
    expect(screen.getByRole("button", { name: "options" })).toHaveFocus();
  });
});
