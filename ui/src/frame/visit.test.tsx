import { render } from "@testing-library/react";
import { StrictMode } from "react";
import { describe, expect, it } from "vitest";
import { useVisit, type Visit } from "./visit";

describe("useVisit", () => {
  it("gives the mounted page a current visit, also after StrictMode's trial unmount, and ends it at unmount", () => {
    let visitNow!: () => Visit;
    function Page() {
      visitNow = useVisit();
      return null;
    }
    const { unmount } = render(
      <StrictMode>
        <Page />
      </StrictMode>,
    );
    const visit = visitNow();
    expect(visit.isCurrent()).toBe(true);
    expect(visit.signal.aborted).toBe(false);
    unmount();
    expect(visit.isCurrent()).toBe(false);
    expect(visit.signal.aborted).toBe(true);
  });
});
