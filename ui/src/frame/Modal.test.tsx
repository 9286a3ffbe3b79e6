import { fireEvent, render, screen } from "@testing-library/react";
import userEvent from "@testing-library/user-event";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { Modal } from "./Modal";

function Dialog({ title, onCancel }: { title: string; onCancel?: () => void }) {
  return (
    <Modal onOverlayClick={onCancel}>
      <h2>{title}</h2>
      <input aria-label={`${title} name`} />
      <button type="button" onClick={onCancel}>
        {`${title} cancel`}
      </button>
      <button type="button">{`${title} ok`}</button>
    </Modal>
  );
}

/** A page with a control before and after the button that opens the dialog. */
function Page({ keepOpener = true }: { keepOpener?: boolean }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button">first</button>
      {(keepOpener || !open) && (
        <button type="button" onClick={() => setOpen(true)}>
          open
        </button>
      )}
      <button type="button">last</button>
      {open && <Dialog title="Edit" onCancel={() => setOpen(false)} />}
    </>
  );
}

describe("Modal", () => {
  it("takes focus, keeps Tab and Shift+Tab inside, closes on Escape and gives focus back to its opener", async () => {
    const user = userEvent.setup();
    render(<Page />);
    await user.tab();
    await user.tab();
    expect(screen.getByRole("button", { name: "open" })).toHaveFocus();
    await user.keyboard("{Enter}");

    const dialog = screen.getByRole("dialog", { name: "Edit" });
    expect(dialog).toHaveAttribute("aria-modal", "true");
    expect(screen.getByRole("textbox", { name: "Edit name" })).toHaveFocus();
    await user.tab();
    await user.tab();
    expect(screen.getByRole("button", { name: "Edit ok" })).toHaveFocus();
    await user.tab();
    expect(screen.getByRole("textbox", { name: "Edit name" })).toHaveFocus();
    await user.tab({ shift: true });
    expect(screen.getByRole("button", { name: "Edit ok" })).toHaveFocus();

    await user.keyboard("{Escape}");
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(screen.getByRole("button", { name: "open" })).toHaveFocus();
  });

  it("keeps Shift+Tab inside as WebKitGTK sends it from a keyboard: key Unidentified, code Tab", async () => {
    const user = userEvent.setup();
    render(<Page />);
    await user.click(screen.getByRole("button", { name: "open" }));
    expect(screen.getByRole("textbox", { name: "Edit name" })).toHaveFocus();
    fireEvent.keyDown(document.activeElement!, { key: "Unidentified", code: "Tab", shiftKey: true });
    expect(screen.getByRole("button", { name: "Edit ok" })).toHaveFocus();
  });

  it("gives focus to the page's first control when its opener is gone", async () => {
    const user = userEvent.setup();
    render(<Page keepOpener={false} />);
    await user.click(screen.getByRole("button", { name: "open" }));
    await user.click(screen.getByRole("button", { name: "Edit cancel" }));
    expect(screen.getByRole("button", { name: "first" })).toHaveFocus();
  });

  it("without a cancel, Escape leaves the dialog open", async () => {
    const user = userEvent.setup();
    render(<Dialog title="Gate" />);
    await user.keyboard("{Escape}");
    expect(screen.getByRole("dialog", { name: "Gate" })).toBeInTheDocument();
  });

  it("shows one dialog at a time: a later one waits unseen until the first has closed", async () => {
    const user = userEvent.setup();
    const closeLater = vi.fn();
    function Two() {
      const [first, setFirst] = useState(true);
      return (
        <>
          {first && <Dialog title="First" onCancel={() => setFirst(false)} />}
          <Dialog title="Later" onCancel={closeLater} />
        </>
      );
    }
    render(<Two />);
    expect(screen.getAllByRole("dialog")).toHaveLength(1);
    expect(screen.getByRole("dialog", { name: "First" })).toBeInTheDocument();
    // keys go to the dialog on screen only
    await user.keyboard("{Escape}");
    expect(closeLater).not.toHaveBeenCalled();
    expect(screen.getAllByRole("dialog")).toHaveLength(1);
    expect(screen.getByRole("textbox", { name: "Later name" })).toHaveFocus();
  });
});
