import { describe, expect, it } from "vitest";
import type { UpdateCheckResult } from "./updateCheck";
import { createUpdateNews } from "./updateNews";

/** A maker's site whose answers the test gives, one per request, when it likes. */
function slowSite() {
  const pending: ((result: UpdateCheckResult) => void)[] = [];
  return {
    asked: () => pending.length,
    check: () => new Promise<UpdateCheckResult>((resolve) => pending.push(resolve)),
    answer: (result: UpdateCheckResult) => pending.at(-1)!(result),
  };
}

const newer = (version: string): UpdateCheckResult => ({ kind: "newer", version });

describe("update news", () => {
  it("a check while one is under way asks nothing more, and only the first announces", async () => {
    const site = slowSite();
    const news = createUpdateNews(site.check);
    const atStart = news.checkForNews();
    const checkNow = news.checkForNews();
    expect(site.asked()).toBe(1);
    site.answer(newer("2.4.0"));
    expect(await atStart).toEqual({ result: newer("2.4.0"), announce: "2.4.0" });
    expect(await checkNow).toEqual({ result: newer("2.4.0"), announce: null });
  });

  it.each<[string, UpdateCheckResult[], (string | null)[]]>([
    // the user asked again after the notice was closed: the answer is shown again
    ["each check after the last one ended announces what it finds", [newer("2.4.0"), newer("2.4.0")], ["2.4.0", "2.4.0"]],
    ["a failed or current answer announces nothing", [{ kind: "error" }, { kind: "current" }, newer("2.4.0")], [null, null, "2.4.0"]],
  ])("%s", async (_name, answers, announced) => {
    const site = slowSite();
    const news = createUpdateNews(site.check);
    const seen: (string | null)[] = [];
    for (const answer of answers) {
      const checked = news.checkForNews();
      site.answer(answer);
      seen.push((await checked).announce);
    }
    // each check after the last one ended asks the site again
    expect(site.asked()).toBe(answers.length);
    expect(seen).toEqual(announced);
  });
});
