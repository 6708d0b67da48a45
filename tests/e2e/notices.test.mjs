// The notices the back end raises while the program starts (lines of
// zoduraz.cfg skipped, surfaces past the most the settings keep set aside,
// access tokens not restored, an unreadable settings file set aside) reach
// the operator in the operator's language, as the dictionaries word them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { sleep, waitFor } from './lib/harness.mjs';
import { dictionary } from './lib/page.mjs';
import { scoped } from './lib/scope.mjs';

const dataDir = (profile) => path.join(profile.ProgramData, 'Ostraval', 'Korvane', 'Zoduraz');

function toastTexts(d) {
  return d.exec(`return [...document.querySelectorAll('[data-testid=toaster] [data-toast-id]')].map((t) => t.textContent.trim())`);
}

// A dictionary text as a pattern: each placeholder stands for any text.
function pattern(text) {
  const parts = text.split(/\{\w+\}/).map((p) => p.replace(/[.*+?^$()|[\]\\{}]/g, '\\$&'));
  return new RegExp(`^${parts.join('[\\s\\S]*')}$`);
}

// The dictionary entries of a notice, in `lang`: the skipped lines of the
// site file may be worded in more than one entry (one line, several lines).
function entries(lang, prefix) {
  const dict = dictionary(lang);
  const keys = Object.keys(dict).filter((k) => k === prefix || k.startsWith(prefix));
  assert.ok(keys.length > 0, `${lang}: no entry ${prefix}`);
  return keys.map((k) => pattern(dict[k]));
}

// Waits until a notice of each of `prefixes` is on view in `lang`.
async function noticesIn(d, lang, prefixes) {
  const seen = new Set();
  await waitFor(
    async () => {
      const now = await toastTexts(d);
      now.forEach((t) => seen.add(t));
      return prefixes.every((p) => entries(lang, p).some((re) => now.some((t) => re.test(t))));
    },
    { timeout: 15000, what: `${prefixes.join(', ')} in ${lang}` },
  ).catch((e) => {
    throw new Error(`${e.message}; notices shown: ${JSON.stringify([...seen])}`);
  });
}

for (const lang of ['de', 'fr']) {
  test(`with the stored language ${lang}, every notice of the start is in ${lang}`, scoped(async ({ makeProfile, launch }) => {
    const profile = makeProfile();
    const dir = dataDir(profile);
    mkdirSync(dir, { recursive: true });
    // Two lines that are not UTF-8; 257 surfaces, the first with a token
    // protected on another machine.
    writeFileSync(path.join(dir, 'zoduraz.cfg'), Buffer.from('lawo_on = MF\xc45\nlawo_pfl = MF\xc46\n', 'latin1'));
    const coresList = Array.from({ length: 257 }, (_, i) => ({
      id: `dhd-${3000 + i}`,
      type: 'dhd',
      label: `Studio ${i + 1}`,
      connMode: 'dhd',
      host: '',
      token: i === 0 ? 'kvz-protected:v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA' : '',
    }));
    writeFileSync(path.join(dir, 'settings.json'), JSON.stringify({ lang, coresList }));
    let run = await launch(profile);
    await noticesIn(run.driver, lang, ['toast.siteConfigLine', 'toast.surfacesSetAside', 'toast.tokensNotRestored']);
    await run.driver.closeWindow();
    assert.equal(await Promise.race([run.exited, sleep(10000).then(() => 'still running')]), 0);
    await run.stop();

    // Settings that cannot be read: the language is the one the page keeps
    // beside them from the run before.
    writeFileSync(path.join(dir, 'settings.json'), '{"lang": ');
    run = await launch(profile);
    await noticesIn(run.driver, lang, ['toast.settingsSetAside', 'toast.siteConfigLine']);
  }));
}
