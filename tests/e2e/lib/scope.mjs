// What an end-to-end test sets up, and ends again however the test ends.
//
// `scoped(body)` gives a test function. Its body gets the ways to start what
// a test holds (profiles, the program) and `defer` for anything else it sets
// up (a peer, a server, a timer). When the body ends, passed or failed, all
// of it is ended in the reverse order: the program (started last) before the
// peers it talks to, the profile it ran on after it. A failure of the body is
// the test's failure; a failure while ending (a peer that reports a control
// line it could not carry out) fails a test that passed so far.

import { withTest } from './diagnostics.mjs';
import { launch, makeProfile } from './harness.mjs';
import { restart, start } from './page.mjs';

export function scoped(body) {
  return async (...args) => {
    const ends = [];
    const defer = (end) => {
      ends.push(end);
    };
    const keep = (run) => {
      defer(() => run.stop());
      return run;
    };
    const scope = {
      defer,
      /** A fresh profile (harness makeProfile), removed at the end. */
      makeProfile() {
        const profile = makeProfile();
        defer(() => profile.remove());
        return profile;
      },
      /** The program with its working layout (page.mjs start), stopped at the end. */
      start: async (profile, opts) => keep(await start(profile, opts)),
      /** The program with a driver attached (harness launch), stopped at the end. */
      launch: async (profile, opts) => keep(await launch(profile, opts)),
      /** Closes the program's window and starts it again (page.mjs restart). */
      restart: async (run, profile, opts) => keep(await restart(run, profile, opts)),
    };
    let failure = null;
    try {
      return await withTest(args[0], () => body(scope, ...args));
    } catch (e) {
      failure = e;
      throw e;
    } finally {
      const errors = [];
      for (const end of ends.reverse()) {
        try {
          await end();
        } catch (e) {
          errors.push(e);
        }
      }
      if (failure === null && errors.length > 0) throw errors[0];
      for (const e of failure === null ? errors.slice(1) : errors) process.stderr.write(`while ending the test: ${e.stack ?? e}\n`);
    }
  };
}
