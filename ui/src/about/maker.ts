// The maker's identity as the About drawer shows it, and the serial grouping.
import { invoke } from '../lib/bridge';

export const MAKER_NAME = 'Ostraval';
export const MAKER_URL = 'https://www.ostraval.ch/';
export const COPYRIGHT_FIRST_YEAR = 2024;
/** The program's own version, as `app_version` answers it (from the build). */
export const APP_VERSION: string = __APP_VERSION__;

/** "© 2024–2026 Ostraval" for the given current year. */
export function copyrightLine(year: number): string {
  const range = year > COPYRIGHT_FIRST_YEAR ? `${COPYRIGHT_FIRST_YEAR}–${year}` : String(COPYRIGHT_FIRST_YEAR);
  return `© ${range} ${MAKER_NAME}`;
}

/** Cuts a serial into runs of four characters joined by "-". */
export function groupSerial(serial: string): string {
  return (serial.match(/.{1,4}/gsu) ?? []).join('-');
}

/** Opens the maker's web site in the system's browser; a failure is only logged. */
export async function openMakerSite(): Promise<void> {
  try {
    await invoke('open_url', { url: MAKER_URL });
  } catch (e) {
    console.warn('open url failed', e);
  }
}
