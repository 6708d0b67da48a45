// What the X server says about the program's windows.
import { execFileSync } from 'node:child_process';

// Map state of the top-level window named `name` ("IsViewable",
// "IsUnMapped", …), or null while it does not exist.
export function mapState(name) {
  try {
    const out = execFileSync('xwininfo', ['-name', name], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
    const m = /Map State: (\w+)/.exec(out);
    return m ? m[1] : null;
  } catch {
    return null;
  }
}
