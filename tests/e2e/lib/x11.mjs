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

// An X property of the top-level window named `name`, as xprop prints it,
// or null while the window does not exist.
export function windowProperty(name, property) {
  try {
    return execFileSync('xprop', ['-name', name, property], {
      encoding: 'utf8',
      stdio: ['ignore', 'pipe', 'ignore'],
      maxBuffer: 64 << 20,
    });
  } catch {
    return null;
  }
}
