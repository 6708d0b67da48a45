// The surface page's status line: the line of the surface's stored mode, as
// the mode table names it.

import { modeTable, type ConnMode } from '../modes/table';
import type { StatusLine, StatusSources } from './statusLines';

export { kiloHertz, type StatusLine, type StatusSources } from './statusLines';

/** The status line of a surface whose stored mode is `mode`. */
export function surfaceStatus(mode: ConnMode, s: StatusSources): StatusLine {
  return modeTable[mode].status(s);
}
