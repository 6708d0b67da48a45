// Every file and every identifier that a document of the tree names in
// backticks still exists: README.md, every README.md and state.md below it.
// Outside fenced code blocks, a span is read as
//   a path when it holds a '/' or ends in a file's extension (each word of
//   a command, `make test` or `node bench/x.mjs`, is read alone): it must
//   exist from the tree's root or from the document's folder
//   (`start_guard.hpp/.cpp` names two files), or, for a bare file name, be
//   the name of a tracked file;
//   an identifier when it is code-like (a '_', '::', an inner capital
//   letter, or a call's '()'): each of its names must occur in a tracked
//   file of the tree that is not a document.
// Anything else (a command, a value, a text of the program) is not checked.
// Also: every module folder of src/ has its row in the README's layout table.
// Names that are not in the tree by design are listed below with the reason.
//   node doc_names_check.mjs <source dir>
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';

const root = path.resolve(process.argv[2] ?? '.');
const tracked = execFileSync('git', ['ls-files', '-z'], { cwd: root, encoding: 'utf8' }).split('\0').filter(Boolean);
const docs = tracked.filter((f) => /(^|\/)(README|state)\.md$/.test(f) && !f.includes('node_modules/'));

// Paths outside the tree, or made by a build or a run, named as such.
const OUTSIDE = [
  /^(\/|~|\$)/, // the machine's files, the home folder, a variable's folder
  /^(build|build-asan|build-tsan)(\/|$)/, // build folders
  /^\.tools\//, // the private Node.js that install-deps.sh puts there
  /^\.fuzz-corpus(\/|$)/, // what make fuzz keeps, not in git
  /^zoduraz\//, // the generated headers' include root (build/generated/zoduraz)
  /:\/\//, // an address (zoduraz://app, wss://)
  /^[A-Z][A-Z_]*\//, // a folder given by a placeholder (PREFIX/bin, DIR/pids)
];
// Names that are in no tracked file, each with its reason.
// The program's own files in its data folder, which it reads and writes at run time.
const RUNTIME_FILES = new Set(['settings.json', 'zoduraz.cfg', 'feedback-mail.cfg']);
const NOT_IN_TREE = new Map([
]);

const EXT = /\.(cpp|hpp|h|cc|c|md|mjs|js|ts|svelte|json|sh|py|txt|cfg|in|cmake|supp|svg|desktop|html|css)$/;
const isPathWord = (w) => (w.includes('/') || EXT.test(w)) && !/\s/.test(w);
const isPattern = (w) => /[<>*{}[\]"]|\.\.\./.test(w);
const isIdentifier = (w) =>
  /^[A-Za-z_][A-Za-z0-9_]*(::[A-Za-z_~][A-Za-z0-9_]*)*(\(\))?$/.test(w) &&
  (w.includes('_') || w.includes('::') || w.endsWith('()') || /[a-z][A-Z]/.test(w));

// Every name of the tree's code: the words of its tracked files that are not documents.
const words = new Set();
for (const f of tracked) {
  if (f.endsWith('.md') || /\.(png|ico|woff2?|ttf|bin)$/.test(f) || f.includes('/corpus/')) continue;
  let text;
  try {
    text = readFileSync(path.join(root, f), 'utf8');
  } catch {
    continue; // a tracked file removed in the work tree
  }
  for (const m of text.matchAll(/[A-Za-z_][A-Za-z0-9_]*/g)) words.add(m[0]);
}

function pathExists(word, docDir) {
  if (OUTSIDE.some((re) => re.test(word))) return true;
  const clean = word.replace(/[.,:;)]+$/, '').replace(/\/$/, '');
  // `a.hpp/.cpp`: the header and its source.
  const pair = clean.match(/^(.*)\.(\w+)\/\.(\w+)$/);
  if (pair) return pathExists(`${pair[1]}.${pair[2]}`, docDir) && pathExists(`${pair[1]}.${pair[3]}`, docDir);
  if ([root, path.join(root, docDir)].some((base) => existsSync(path.join(base, clean)))) return true;
  return !clean.includes('/') && (RUNTIME_FILES.has(clean) || tracked.some((f) => path.basename(f) === clean));
}

const problems = [];
let checked = 0;
for (const doc of docs) {
  const dir = path.dirname(doc);
  const lines = readFileSync(path.join(root, doc), 'utf8').split('\n');
  let fenced = false;
  lines.forEach((line, i) => {
    if (/^\s*```/.test(line)) {
      fenced = !fenced;
      return;
    }
    if (fenced) return;
    for (const m of line.matchAll(/`([^`]+)`/g)) {
      const span = m[1].trim();
      const where = `${doc}:${i + 1}`;
      if (isIdentifier(span)) {
        checked++;
        if (NOT_IN_TREE.has(span)) continue;
        for (const name of span.replace(/\(\)$/, '').split('::').map((n) => n.replace(/^~/, '')))
          if (!words.has(name)) problems.push(`${where}: \`${span}\`: no file of the tree names ${name}`);
        continue;
      }
      for (const word of span.split(/\s+/)) {
        if (!isPathWord(word) || isPattern(word) || /^[-.]/.test(word) || word.includes('=')) continue;
        checked++;
        if (!pathExists(word, dir)) problems.push(`${where}: \`${span}\`: there is no ${word}`);
      }
    }
  });
}

// The README's layout table has a row for every module folder of src/.
const readme = readFileSync(path.join(root, 'README.md'), 'utf8');
const modules = [...new Set(tracked.filter((f) => /^src\/[^/]+\/CMakeLists\.txt$/.test(f)).map((f) => f.split('/')[1]))];
for (const m of modules) if (!readme.includes(`| \`src/${m}\` |`)) problems.push(`README.md: the layout table has no row for src/${m}`);
for (const [name] of NOT_IN_TREE) if (words.has(name)) problems.push(`doc_names_check.mjs: ${name} is in the tree now: take it off NOT_IN_TREE`);

if (problems.length > 0) {
  console.error(`${problems.length} names in the documents that the tree does not hold:`);
  for (const p of problems) console.error(`  ${p}`);
  process.exit(1);
}
console.log(`${checked} names in ${docs.length} documents, all in the tree; ${modules.length} modules in the README's layout`);
