// The credits drawer against the build: every credited component is one the
// program really uses (a library the executable links, a header library its
// sources include, a package the page is built from), and every shared
// library the executable links, but for a few base libraries of the system,
// is accounted for by an entry: a library nobody has thought about fails it.
//
//   node credits_check.mjs <executable> <source folder>
import { execFileSync } from 'node:child_process';
import { readFileSync, readdirSync, statSync } from 'node:fs';
import path from 'node:path';

const [binary, source] = process.argv.slice(2);
const credits = readFileSync(path.join(source, 'ui/src/about/credits.ts'), 'utf8');
const names = [...credits.matchAll(/^ {4}name: '([^']+)',$/gm)].map((m) => m[1]);
// The libraries the executable itself names (its NEEDED entries).
const needed = [...execFileSync('readelf', ['-d', '--wide', binary], { encoding: 'utf8' }).matchAll(/\(NEEDED\)\s+Shared library: \[([^\]]+)\]/g)].map(
  (m) => m[1],
);
const linked = needed.join('\n');
const pagePackage = JSON.parse(readFileSync(path.join(source, 'ui/package.json'), 'utf8'));
const pageDeps = { ...pagePackage.dependencies, ...pagePackage.devDependencies };

function sources(dir, out = []) {
  for (const n of readdirSync(dir)) {
    const p = path.join(dir, n);
    if (statSync(p).isDirectory()) sources(p, out);
    else if (/\.(cpp|hpp|h)$/.test(n)) out.push(readFileSync(p, 'utf8'));
  }
  return out;
}
const cxx = [...sources(path.join(source, 'src')), ...sources(path.join(source, 'ember_client'))].join('\n');

const links = (re) => () => needed.some((lib) => re.test(lib));
const includes = (header) => () => cxx.includes(`#include <${header}`);
const pageUses = (pkg) => () => Object.hasOwn(pageDeps, pkg);

// How each component's use shows in the build; shared libraries by soname.
const evidence = {
  Inter: pageUses('@fontsource-variable/inter'),
  WebKitGTK: links(/^libwebkit2gtk-4\.1\.so/),
  'GTK 3': links(/libgtk-3\.so/),
  'JSON for Modern C++ (nlohmann/json)': includes('nlohmann/json.hpp'),
  spdlog: links(/libspdlog\.so/),
  '{fmt}': links(/libfmt\.so/),
  OpenSSL: links(/libssl\.so|libcrypto\.so/),
  'Boost C++ Libraries': includes('boost/'),
  Brotli: links(/libbrotlidec\.so/),
  libcurl: links(/libcurl\.so/),
  libpulse: links(/libpulse\.so/),
  Svelte: pageUses('svelte'),
  'Tailwind CSS': pageUses('tailwindcss'),
};
// The C and C++ runtime: part of every program, credited by none.
const BASE = [/^libc\.so/, /^libm\.so/, /^libstdc\+\+\.so/, /^libgcc_s\.so/, /^ld-linux/, /^libpthread\.so/, /^libdl\.so/, /^librt\.so/];
// The entry that stands for each library the executable links. The
// libraries that WebKitGTK and GTK bring with them (their script engine,
// HTTP library, GLib, image loader) are the ones the credits' closing note
// speaks of, under those two entries.
const ENTRY_OF = [
  [/^libwebkit2gtk-4\.1\.so/, 'WebKitGTK'],
  [/^libjavascriptcoregtk-4\.1\.so/, 'WebKitGTK'],
  [/^libsoup-3\.0\.so/, 'WebKitGTK'],
  [/^libgtk-3\.so|^libgdk-3\.so/, 'GTK 3'],
  [/^libgdk_pixbuf-2\.0\.so|^libglib-2\.0\.so|^libgobject-2\.0\.so|^libgio-2\.0\.so/, 'GTK 3'],
  [/^libspdlog\.so/, 'spdlog'],
  [/^libfmt\.so/, '{fmt}'],
  [/^libssl\.so|^libcrypto\.so/, 'OpenSSL'],
  [/^libbrotlidec\.so|^libbrotlicommon\.so/, 'Brotli'],
  [/^libcurl\.so/, 'libcurl'],
  [/^libpulse\.so/, 'libpulse'],
];

const faults = [];
if (names.length === 0) faults.push('no credit entries found');
for (const name of names) {
  const check = evidence[name];
  if (!check) faults.push(`credited "${name}": no rule says how the build uses it`);
  else if (!check()) faults.push(`credited "${name}", but the build does not use it`);
}
if (needed.length === 0) faults.push(`${binary} names no shared library`);
for (const lib of needed) {
  if (BASE.some((re) => re.test(lib))) continue;
  const entry = ENTRY_OF.find(([re]) => re.test(lib))?.[1];
  if (!entry) faults.push(`the executable links ${lib}, which no credit entry accounts for`);
  else if (!names.includes(entry)) faults.push(`the executable links ${lib} but the credits do not name "${entry}"`);
}
if (faults.length) {
  console.error(faults.join('\n'));
  process.exit(1);
}
console.log(`credits match the build: ${names.join(', ')}`);
