// What the MCU end-to-end tests share: a profile with MCU surfaces, and the
// surface's page as the operator sees it.
import { mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';

import { waitFor } from './harness.mjs';

// `profile`, its settings holding the given MCU surfaces.
export function profileWith(profile, surfaces) {
  const dir = path.join(profile.ProgramData, 'Ostraval', 'Korvane', 'Zoduraz');
  mkdirSync(dir, { recursive: true });
  const coresList = surfaces.map(([id, host, label]) => ({ id, type: '', label, connMode: 'mcu', host, token: '' }));
  writeFileSync(path.join(dir, 'settings.json'), JSON.stringify({ coresList }));
  return profile;
}

export function ui(d) {
  return {
    status: () => d.exec(`return document.querySelector('[data-testid="zoduraz-page"] .surface-status .status-text')?.textContent.trim() ?? ''`),
    strips: () =>
      d.exec(`return Array.from(document.querySelectorAll('[data-testid="mcu-strip"]')).map((s) => ({
        name: s.querySelector('[data-testid="mcu-name"]').textContent,
        readout: s.querySelector('.fdr-val').textContent.trim(),
        meter: Number(s.querySelector('[data-testid="mcu-meter"]').dataset.level),
        sel: s.querySelector('[data-testid="mcu-btn-sel"]').dataset.lit === 'true',
        html: s.querySelector('[data-testid="mcu-name"]').innerHTML,
      }))`),
    async waitStatus(expected, timeout = 10000) {
      let last = '';
      await waitFor(async () => (last = await this.status()) === expected, { timeout, what: `status "${expected}"` }).catch((e) => {
        throw new Error(`${e.message} (last: "${last}")`);
      });
    },
  };
}

// The i-th message of a workstation's fader automation: a pitch bend on
// channel i mod 8, each fader sweeping its whole travel up and down, the
// strips out of step with each other.
export function automation(i) {
  const ch = i % 8;
  const step = (Math.floor(i / 8) * 64 + ch * 1500) % 32768;
  const v = step < 16384 ? step : 32767 - step;
  return [0xe0 | ch, v & 0x7f, (v >> 7) & 0x7f];
}
