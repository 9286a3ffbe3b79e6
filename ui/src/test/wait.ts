// The deadline of every wait for something the code under test does by itself (a render, a
// database read, a promise chain): a bound on the test, not on the code, so it leaves a loaded
// machine (CI beside other builds, two cores) far more time than a quiet one needs. A wait that
// passes never waits for it; a wait that fails fails after it. The default of Testing Library's
// waitFor and findBy* (set in setup.ts) and the second argument of vi.waitFor, which has no
// default of its own to set.
export const WAIT_MS = 15000;
export const WAIT = { timeout: WAIT_MS };
