// The page's folders import one way. Each folder of src sits in a layer
// below; a file of a folder imports files of its own folder and of lower
// layers. A folder may import another of its own layer as long as the two
// do not, over any number of such steps, import each other. The files
// directly in src are the shell, above every folder: they put the page
// together, and no folder imports them. Tests, their fixtures and harnesses
// may import from anywhere: nothing of the page imports them.
//
// An import that goes up, into the shell, or sideways into a cycle is
// reported as "path:line: 'specifier' (why)", and the check fails; so is a
// folder that has no layer yet.
//
//   node scripts/import-layers.mjs
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import ts from 'typescript';

/** Lowest first. */
const LAYERS = [
  // Texts and colours: tables and their switches, which import nothing of the page.
  ['i18n', 'themes'],
  // The bridge to the back end and what every part shares: the controller and strip shapes, reactive records, toasts.
  ['lib'],
  // The page's state beyond a single view: settings, dialogs, access tokens, the back end's notices.
  ['stores'],
  // The frame's widgets (drawers, icons, the toaster), which read the stores.
  ['components'],
  // The console: strips, faders and meters drawn from any controller it is given.
  ['console'],
  // Each mode's link and controller; a mode's own page draws with the console's parts.
  ['modes'],
  // The surface page and the configuration drawer, which choose the modes and hand their controllers to the console.
  ['surfaces', 'config'],
  // The drawers of documents, feedback and updates, and the page viewer they open.
  ['about', 'feedback', 'update', 'viewer'],
];

const ui = path.resolve(import.meta.dirname, '..');
const src = path.join(ui, 'src');
const layerOf = new Map(LAYERS.flatMap((folders, i) => folders.map((f) => [f, i])));

function walk(dir, out = []) {
  for (const name of readdirSync(dir)) {
    const p = path.join(dir, name);
    if (statSync(p).isDirectory()) walk(p, out);
    else if (/\.(ts|svelte|js|mjs)$/.test(name) && !name.endsWith('.d.ts')) out.push(p);
  }
  return out;
}

/** Tests and what only they import. */
const isTestFile = (rel) =>
  /\.test\.ts$/.test(rel) || /\.harness\.svelte$/.test(rel) || rel.split('/').includes('fixtures');

/** A file's TypeScript: a component's <script> blocks, one after another. */
function scriptOf(file) {
  const text = readFileSync(file, 'utf8');
  if (!file.endsWith('.svelte')) return text;
  return [...text.matchAll(/<script\b[^>]*>([\s\S]*?)<\/script>/g)].map((m) => m[1]).join('\n');
}

/** The folder of src a path lies in; '' for a file directly in src, null outside src. */
function folderOf(p) {
  const rel = path.relative(src, p);
  if (rel.startsWith('..') || path.isAbsolute(rel)) return null;
  const parts = rel.split(path.sep);
  // '../i18n' names the folder's index.
  if (parts.length === 1 && !(existsSync(p) && statSync(p).isDirectory())) return '';
  return parts[0];
}

/** Every relative specifier a file imports, with its line. */
function importsOf(file) {
  const sf = ts.createSourceFile(file, scriptOf(file), ts.ScriptTarget.Latest, true, ts.ScriptKind.TS);
  const out = [];
  const add = (lit) => {
    if (lit.text.startsWith('.'))
      out.push({ spec: lit.text, line: sf.getLineAndCharacterOfPosition(lit.getStart(sf)).line + 1 });
  };
  const visit = (node) => {
    if ((ts.isImportDeclaration(node) || ts.isExportDeclaration(node)) && node.moduleSpecifier) {
      if (ts.isStringLiteral(node.moduleSpecifier)) add(node.moduleSpecifier);
    } else if (ts.isImportTypeNode(node)) {
      const arg = node.argument;
      if (ts.isLiteralTypeNode(arg) && ts.isStringLiteral(arg.literal)) add(arg.literal);
    } else if (
      ts.isCallExpression(node) &&
      node.expression.kind === ts.SyntaxKind.ImportKeyword &&
      node.arguments.length > 0 &&
      ts.isStringLiteral(node.arguments[0])
    ) {
      add(node.arguments[0]);
    }
    ts.forEachChild(node, visit);
  };
  visit(sf);
  return out;
}

const problems = [];
const unlayered = new Set();
/** Imports between two folders of one layer: "from\0to" → where they are written. */
const sideways = new Map();

for (const file of walk(src)) {
  const rel = path.relative(ui, file).split(path.sep).join('/');
  const from = folderOf(file);
  if (from === '' || isTestFile(rel)) continue;
  if (!layerOf.has(from)) {
    unlayered.add(from);
    continue;
  }
  for (const { spec, line } of importsOf(file)) {
    const to = folderOf(path.resolve(path.dirname(file), spec));
    if (to === null || to === from) continue;
    const here = `${rel}:${line}: '${spec}'`;
    if (to === '') {
      problems.push(`${here} (${from} imports the shell)`);
      continue;
    }
    if (!layerOf.has(to)) {
      unlayered.add(to);
      continue;
    }
    const [a, b] = [layerOf.get(from), layerOf.get(to)];
    if (b > a) problems.push(`${here} (${from} imports ${to}, a higher layer)`);
    else if (b === a) {
      const key = `${from}\0${to}`;
      if (!sideways.has(key)) sideways.set(key, []);
      sideways.get(key).push(here);
    }
  }
}

// A sideways import is wrong when the folder it names comes back to the
// importing folder by sideways imports.
const next = new Map();
for (const key of sideways.keys()) {
  const [from, to] = key.split('\0');
  if (!next.has(from)) next.set(from, []);
  next.get(from).push(to);
}
function reaches(start, goal) {
  const seen = new Set([start]);
  const todo = [start];
  while (todo.length > 0) {
    const f = todo.pop();
    if (f === goal) return true;
    for (const t of next.get(f) ?? []) {
      if (seen.has(t)) continue;
      seen.add(t);
      todo.push(t);
    }
  }
  return false;
}
for (const [key, places] of sideways) {
  const [from, to] = key.split('\0');
  if (reaches(to, from)) for (const p of places) problems.push(`${p} (${from} and ${to} import each other)`);
}

for (const f of unlayered)
  problems.push(`src/${f}: a folder with no layer (add it to LAYERS in scripts/import-layers.mjs)`);

if (problems.length > 0) {
  console.error(
    `Imports against the layers of the page's folders (lowest first: ${LAYERS.map((l) => l.join(' ')).join(' < ')} < the shell):`,
  );
  for (const p of problems.sort()) console.error(`  ${p}`);
  process.exit(1);
}
