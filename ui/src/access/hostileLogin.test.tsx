// Arbitrary login answers through the reader to the message the login page shows, in every
// language: nothing a controller sends may make the message throw.
import { render } from "@testing-library/react";
import fc from "fast-check";
import { describe, expect, it } from "vitest";
import { LANGUAGES, i18n, i18nSetup } from "../i18n";
import { hostileAnswer, hostileJson } from "../test/hostileJson";
import { loginFailureMessage, loginRefusalMessage, mapLoginAnswer } from "./index";

i18nSetup();

const MEMBERS = ["wait", "who", "token", "sig", "salt", "snonce", "iter", "defaultPwHint", "mustSetPassword", "commissioningLocked", "mustSetApPass"];
const resp = fc.oneof(fc.constantFrom("locked", "disabled", "ok", "fail", "retry", "challenge", "legacy"), hostileJson);
const loginAnswer = fc.oneof({ weight: 4, arbitrary: hostileAnswer(MEMBERS, { resp }) }, { weight: 1, arbitrary: hostileJson });

describe("login answers of any shape", () => {
  it("give a result whose message shows in every language", () => {
    fc.assert(
      fc.property(loginAnswer, fc.constantFrom(0, 200, 401, 403, 429, 500), (data, status) => {
        const result = mapLoginAnswer(data, status);
        if (result.kind === "locked") expect(Number.isFinite(result.wait)).toBe(true);
        if (result.kind === "disabled") expect(typeof result.who).toBe("string");
        const messages = [loginFailureMessage(result), loginRefusalMessage(result)].filter((m) => m !== null);
        const { container, unmount } = render(
          <>
            {messages.flatMap((message, n) =>
              LANGUAGES.map(({ code }) => <p key={`${n}-${code}`}>{i18n.getFixedT(code)(message.key, message.params)}</p>),
            )}
          </>,
        );
        expect(container.textContent).not.toMatch(/\{\{|\}\}|\[object/);
        unmount();
      }),
      { numRuns: 150 },
    );
  }, 60_000);
});
