import { render } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { createBackButton } from "./backButton";

function setup(isAndroid: boolean, listenResult: () => Promise<() => void> = () => Promise.resolve(() => undefined)) {
  const listen = vi.fn((_event: string, _handler: () => void) => listenResult());
  // eslint-disable-next-line @typescript-eslint/prefer-promise-reject-errors -- the host rejects with its message text, as the bridge does
  const moveToBack = vi.fn(() => Promise.reject("Command android_move_to_back not admitted"));
  const back = createBackButton({ isAndroid, listen, moveToBack });
  function Claimer({ handler, active = true }: { handler: () => void; active?: boolean }) {
    back.useBackHandler(handler, active);
    return null;
  }
  return { back, listen, moveToBack, Claimer };
}

describe("back button", () => {
  it("does nothing off Android", () => {
    const { back, listen, moveToBack, Claimer } = setup(false);
    back.registerBackButton();
    render(<Claimer handler={() => undefined} />);
    back.moveAppToBack();
    back.dispatchBack();
    expect(listen).not.toHaveBeenCalled();
    expect(back.handlerCount()).toBe(0);
    expect(moveToBack).not.toHaveBeenCalled();
  });

  it("registers the listener once, and again after a failed registration", async () => {
    let fail = true;
    // eslint-disable-next-line @typescript-eslint/prefer-promise-reject-errors -- the host rejects with its message text, as the bridge does
    const { back, listen } = setup(true, () => (fail ? Promise.reject("no plug-in") : Promise.resolve(() => undefined)));
    back.registerBackButton();
    await Promise.resolve();
    await Promise.resolve();
    fail = false;
    back.registerBackButton();
    back.registerBackButton();
    expect(listen).toHaveBeenCalledTimes(2);
    expect(listen.mock.calls[0][0]).toBe("back-button");
  });

  it("runs only the latest handler; after it unmounts, the one before; then moves the app back", () => {
    const { back, moveToBack, Claimer } = setup(true);
    const first = vi.fn();
    const second = vi.fn();
    const one = render(<Claimer handler={first} />);
    const two = render(<Claimer handler={second} />);
    back.dispatchBack();
    expect(second).toHaveBeenCalledTimes(1);
    expect(first).not.toHaveBeenCalled();

    two.unmount();
    back.dispatchBack();
    expect(first).toHaveBeenCalledTimes(1);

    one.unmount();
    back.dispatchBack(); // a rejected move is ignored
    expect(moveToBack).toHaveBeenCalledTimes(1);
  });

  it("runs a changed handler, and leaves the stack while inactive", () => {
    const { back, moveToBack, Claimer } = setup(true);
    const given = vi.fn();
    const changed = vi.fn();
    const view = render(<Claimer handler={given} />);
    view.rerender(<Claimer handler={changed} />);
    back.dispatchBack();
    expect(changed).toHaveBeenCalledTimes(1);
    expect(given).not.toHaveBeenCalled();

    view.rerender(<Claimer handler={changed} active={false} />);
    expect(back.handlerCount()).toBe(0);
    back.dispatchBack();
    expect(moveToBack).toHaveBeenCalledTimes(1);
  });
});
