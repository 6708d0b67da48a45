// The lines of the surface page's status line, one kind per mode: what it
// says and how it is coloured, from the state of the mode's controller. The
// mode table (modes/table.ts) names the line of each mode.

import { fillPlaceholders, translate } from '../i18n';
import { desktopErrorText, desktopPflText, type DesktopConfig, type DesktopStrip } from '../modes/desktop';
import { mcuErrorText, type McuConfig } from '../modes/mcu';
import type { ModeConfig } from '../modes/types';

export interface StatusLine {
  text: string;
  ok: boolean;
  scanning: boolean;
  err: boolean;
  /** MIDI MCU: the held warning, after " · ". */
  warning?: { text: string; title?: string };
  /** Desktop: the PFL route mark, after " · ". */
  pfl?: { mark: string; cls: '' | 'pfl-bad' | 'pfl-idle'; title: string };
  /** Desktop: what follows the PFL mark. */
  tail?: string;
}

/** A sample rate in kHz to at most one decimal: 48000 gives "48", 44100 "44.1". */
export function kiloHertz(rate: number): string {
  return String(Math.round(rate / 100) / 10);
}

export function mcuStatus(c: McuConfig): StatusLine {
  const flags = { ok: c.connected, scanning: c.connecting, err: !c.connected && c.error !== '' };
  if (c.connecting) return { text: `${c.host} · Connecting…`, ...flags };
  if (c.connected) {
    const line: StatusLine = { text: `${c.host} · Live`, ...flags };
    if (c.warning !== '') {
      line.warning = {
        text: mcuErrorText(c.warning),
        title: c.warningMore > 0 ? fillPlaceholders(translate('mcu.more'), { n: c.warningMore }) : undefined,
      };
    }
    return line;
  }
  if (c.error !== '') return { text: mcuErrorText(c.error), ...flags };
  return { text: 'Disconnected', ...flags };
}

export function desktopStatus(c: DesktopConfig, strips: readonly DesktopStrip[]): StatusLine {
  const flags = { ok: c.connected && !c.scanning, scanning: c.scanning, err: !c.connected && c.error !== '' };
  if (c.scanning) return { text: translate('desktop.opening'), ...flags };
  if (c.connected) {
    const line: StatusLine = { text: `${c.output.name} · ${kiloHertz(c.output.rate)} kHz`, ...flags };
    const route = c.pfl.route;
    if (route !== '') {
      const problem = desktopPflText(c.pfl);
      line.pfl = {
        mark: route === 'device' ? c.pfl.name : route === 'off' ? '—' : '✕',
        cls: problem !== '' ? 'pfl-bad' : route === 'off' ? 'pfl-idle' : '',
        title: problem !== '' ? problem : route === 'off' ? translate('desktop.pflOff') : '',
      };
    }
    const inputs = strips.filter((s) => !s.master);
    const offline = inputs.filter((s) => s.offline).length;
    line.tail = ` · ${inputs.length} ch` + (offline > 0 ? ` · ${offline} ${translate('desktop.offline')}` : '');
    return line;
  }
  if (c.error !== '') return { text: desktopErrorText(c.error), ...flags };
  return { text: 'Disconnected', ...flags };
}

/** The line of a DHD API (`ember` false) or Ember+ surface. */
export function linkStatus(c: ModeConfig, faders: readonly unknown[], ember: boolean): StatusLine {
  // A DHD core that refused the token or the fader read, or never sent its
  // faders, keeps the session open: the surface shows the error, not "Live".
  const refused = !ember && c.connected && !c.scanning && c.error !== '';
  const flags = {
    ok: c.connected && !c.scanning && !refused,
    scanning: c.scanning,
    err: (!c.connected || refused) && c.error !== '',
  };
  if (c.scanning) return { text: `${c.host} · ${ember ? 'Ember+ …' : 'Scanning…'}`, ...flags };
  if (c.connected && !refused) return { text: `${c.host} · Live · ${faders.length} ch`, ...flags };
  if (c.error !== '') return { text: c.error, ...flags };
  return { text: 'Disconnected', ...flags };
}
