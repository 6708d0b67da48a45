// Every export of the page's modules (src/**/*.ts) is named somewhere: by
// another file of the page, its tests included (imported by name,
// re-exported, or, where a file takes the whole module with `import * as`,
// `import()`, `typeof import()` or a `vi.mock` of it, named anywhere in that
// file), or by its own module beyond its declaration. The other files are
// the page's TypeScript and JavaScript files and the <script> blocks of its
// Svelte components (whose markup counts as naming, too). An export that
// nothing names is reported as "path:line: name", and the check fails.
//
//   node scripts/unused-exports.mjs [folder]    (the modules checked: src, by default)
import { readdirSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import ts from 'typescript';

const ui = path.resolve(import.meta.dirname, '..');
const src = path.resolve(ui, process.argv[2] ?? 'src');

function walk(dir, out = []) {
  for (const name of readdirSync(dir)) {
    if (['node_modules', 'dist', 'public'].includes(name)) continue;
    const p = path.join(dir, name);
    if (statSync(p).isDirectory()) walk(p, out);
    else if (/\.(ts|svelte|js|mjs)$/.test(name) && !name.endsWith('.d.ts')) out.push(p);
  }
  return out;
}

/** A file's TypeScript: a component's <script> blocks, one after another. */
function scriptOf(file) {
  const text = readFileSync(file, 'utf8');
  if (!file.endsWith('.svelte')) return text;
  return [...text.matchAll(/<script\b[^>]*>([\s\S]*?)<\/script>/g)].map((m) => m[1]).join('\n');
}

// Every file of the page may import; the modules under `src` are checked.
const files = walk(ui);
const modules = files.filter((f) => f.startsWith(src + path.sep) && f.endsWith('.ts'));
const sources = new Map(
  files.map((f) => [f, ts.createSourceFile(f, scriptOf(f), ts.ScriptTarget.Latest, true, ts.ScriptKind.TS)]),
);

/** The module file a relative specifier names, or null (a package, or a file outside the page). */
function resolve(from, spec) {
  if (!spec.startsWith('.')) return null;
  const base = path.resolve(path.dirname(from), spec.replace(/\?.*$/, ''));
  for (const p of [base, `${base}.ts`, base.replace(/\.js$/, '.ts'), path.join(base, 'index.ts')]) {
    if (used.has(p)) return p;
  }
  return null;
}

const hasModifier = (node, kind) => ts.getModifiers(node)?.some((m) => m.kind === kind) ?? false;

function bindingNames(name, out) {
  if (ts.isIdentifier(name)) out.push(name.text);
  else for (const el of name.elements) if (!ts.isOmittedExpression(el)) bindingNames(el.name, out);
  return out;
}

/**
 * The names a module exports, each with its line for the report and whether
 * it passes on another module's export (which only another file can use).
 */
function exportsOf(sf) {
  const out = new Map();
  const add = (name, node, passed = false) =>
    out.set(name, { line: sf.getLineAndCharacterOfPosition(node.getStart(sf)).line + 1, passed });
  for (const st of sf.statements) {
    if (ts.isExportDeclaration(st)) {
      if (st.exportClause && ts.isNamedExports(st.exportClause)) {
        for (const el of st.exportClause.elements) add(el.name.text, el, st.moduleSpecifier !== undefined);
      }
      continue;
    }
    if (ts.isExportAssignment(st)) {
      add('default', st);
      continue;
    }
    if (!hasModifier(st, ts.SyntaxKind.ExportKeyword)) continue;
    if (hasModifier(st, ts.SyntaxKind.DefaultKeyword)) add('default', st);
    else if (ts.isVariableStatement(st)) {
      for (const d of st.declarationList.declarations) for (const n of bindingNames(d.name, [])) add(n, d);
    } else if (st.name) add(st.name.text, st);
  }
  return out;
}

const exported = new Map(modules.map((f) => [f, exportsOf(sources.get(f))]));
/** module file → the names other files use of it; '*' for all of them. */
const used = new Map(modules.map((f) => [f, new Set()]));

/** Every name a file writes; for a component, its markup's words too. */
function identifiersOf(file, sf) {
  const names = new Set();
  if (file.endsWith('.svelte'))
    for (const [w] of readFileSync(file, 'utf8').matchAll(/[\p{L}_$][\p{L}\p{N}_$]*/gu)) names.add(w);
  const visit = (node) => {
    if (ts.isIdentifier(node)) names.add(node.text);
    ts.forEachChild(node, visit);
  };
  visit(sf);
  return names;
}

/**
 * Whether an identifier reads a binding of its file: it is no declared name,
 * no member name after a dot or in an object literal, no entry of an export
 * list.
 */
function isBindingUse(id) {
  const p = id.parent;
  if (ts.isPropertyAccessExpression(p) || ts.isQualifiedName(p)) return p.expression === id || p.left === id;
  // An export list names what it exports; that is no use of it.
  if (ts.isExportSpecifier(p)) return false;
  if (ts.isImportSpecifier(p)) return p.propertyName === id;
  if ('name' in p && p.name === id) return ts.isShorthandPropertyAssignment(p);
  return true;
}

/** The names the module itself uses, leaving out where it declares them. */
function ownUsesOf(sf) {
  const names = new Set();
  const visit = (node) => {
    if (ts.isIdentifier(node) && isBindingUse(node)) names.add(node.text);
    ts.forEachChild(node, visit);
  };
  visit(sf);
  return names;
}

/** The variable an `import()` (awaited or not) is assigned to, if any. */
function bindingOf(call) {
  let node = call;
  while (ts.isAwaitExpression(node.parent) || ts.isParenthesizedExpression(node.parent)) node = node.parent;
  const p = node.parent;
  return ts.isVariableDeclaration(p) && p.initializer === node && ts.isIdentifier(p.name) ? p.name.text : null;
}

/** Names used as values of their own, not only to read a member of them. */
function escapingNames(sf) {
  const names = new Set();
  const visit = (node) => {
    if (ts.isIdentifier(node) && isBindingUse(node)) {
      const p = node.parent;
      const member = (ts.isPropertyAccessExpression(p) || ts.isElementAccessExpression(p)) && p.expression === node;
      if (!member && !ts.isTypeQueryNode(p)) names.add(node.text);
    }
    ts.forEachChild(node, visit);
  };
  visit(sf);
  return names;
}

const MODULE_CALLS = new Set(['mock', 'doMock', 'importActual', 'importMock']);

for (const [file, sf] of sources) {
  // Modules this file takes whole: each of their exports counts as named
  // when the file names it.
  const whole = new Set();
  // The local names such a module is bound to (`* as m`, `const m = await import()`).
  const bound = [];
  const take = (spec, names, binding) => {
    const target = resolve(file, spec);
    if (!target || target === file) return;
    if (names !== null) for (const n of names) used.get(target).add(n);
    else {
      whole.add(target);
      if (binding) bound.push([binding, target]);
    }
  };
  const visit = (node) => {
    if (ts.isImportDeclaration(node) && ts.isStringLiteral(node.moduleSpecifier)) {
      const spec = node.moduleSpecifier.text;
      const clause = node.importClause;
      if (clause?.name) take(spec, ['default']);
      const bindings = clause?.namedBindings;
      if (bindings && ts.isNamespaceImport(bindings)) take(spec, null, bindings.name.text);
      else if (bindings)
        take(
          spec,
          bindings.elements.map((el) => (el.propertyName ?? el.name).text),
        );
    } else if (ts.isExportDeclaration(node) && node.moduleSpecifier && ts.isStringLiteral(node.moduleSpecifier)) {
      const clause = node.exportClause;
      if (!clause || ts.isNamespaceExport(clause)) take(node.moduleSpecifier.text, ['*']);
      else
        take(
          node.moduleSpecifier.text,
          clause.elements.map((el) => (el.propertyName ?? el.name).text),
        );
    } else if (ts.isImportTypeNode(node)) {
      const arg = node.argument;
      if (ts.isLiteralTypeNode(arg) && ts.isStringLiteral(arg.literal)) take(arg.literal.text, null);
    } else if (ts.isCallExpression(node) && node.arguments.length > 0 && ts.isStringLiteral(node.arguments[0])) {
      const callee = node.expression;
      const byModule =
        callee.kind === ts.SyntaxKind.ImportKeyword ||
        (ts.isPropertyAccessExpression(callee) &&
          ts.isIdentifier(callee.expression) &&
          callee.expression.text === 'vi' &&
          MODULE_CALLS.has(callee.name.text));
      if (byModule) take(node.arguments[0].text, null, bindingOf(node));
    }
    ts.forEachChild(node, visit);
  };
  visit(sf);
  if (whole.size > 0) {
    const names = identifiersOf(file, sf);
    for (const target of whole) for (const n of exported.get(target).keys()) if (names.has(n)) used.get(target).add(n);
    // A module object that is handed on (spread, passed, returned) may have
    // any of its exports read elsewhere.
    const escaping = escapingNames(sf);
    for (const [name, target] of bound) if (escaping.has(name)) used.get(target).add('*');
  }
}

const unused = [];
for (const [file, names] of exported) {
  const seen = used.get(file);
  if (seen.has('*')) continue;
  const own = ownUsesOf(sources.get(file));
  for (const [name, { line, passed }] of names)
    if (!seen.has(name) && (passed || !own.has(name))) unused.push(`${path.relative(ui, file)}:${line}: ${name}`);
}

if (unused.length > 0) {
  console.error(`Exports that no file of the page names, not even a test (remove them):`);
  for (const u of unused) console.error(`  ${u}`);
  process.exit(1);
}
