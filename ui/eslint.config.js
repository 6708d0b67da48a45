// The page's lint: the type-aware rules of typescript-eslint over the
// TypeScript and the Svelte components' scripts, the Svelte plugin's rules over
// the components, and none of the layout rules (Prettier lays the page out).
import js from '@eslint/js';
import { defineConfig } from 'eslint/config';
import prettier from 'eslint-config-prettier';
import svelte from 'eslint-plugin-svelte';
import globals from 'globals';
import tseslint from 'typescript-eslint';
import svelteConfig from './svelte.config.js';

const TESTS = [
  'src/**/*.test.ts',
  'src/test-setup.ts',
  'src/testAnimations.ts',
  'src/testAsync.ts',
  '**/fixtures/**',
  'src/modes/fakeBridge.ts',
];

export default defineConfig(
  { ignores: ['dist/', 'node_modules/', 'public/'] },
  js.configs.recommended,
  tseslint.configs.recommendedTypeChecked,
  svelte.configs.recommended,
  prettier,
  svelte.configs.prettier,
  {
    languageOptions: {
      globals: { ...globals.browser },
      parserOptions: {
        projectService: { allowDefaultProject: ['vite.config.ts'] },
        tsconfigRootDir: import.meta.dirname,
        extraFileExtensions: ['.svelte'],
      },
    },
    rules: {
      // The shell's answers reject with the back end's error text, and the page
      // shows and compares that text; its own failures take the same shape.
      '@typescript-eslint/prefer-promise-reject-errors': 'off',
      '@typescript-eslint/only-throw-error': 'off',
      // A leading underscore names a parameter a signature needs but the body
      // does not read; a rest pattern leaves out the members it names.
      '@typescript-eslint/no-unused-vars': [
        'error',
        { argsIgnorePattern: '^_', varsIgnorePattern: '^_', ignoreRestSiblings: true },
      ],
      // A ternary that picks one of two calls is a call.
      '@typescript-eslint/no-unused-expressions': ['error', { allowTernary: true }],
      // `{' '}` keeps a space between an icon and its label wherever the
      // layout breaks the line.
      'svelte/no-useless-mustaches': 'off',
    },
  },
  {
    files: ['**/*.svelte', '**/*.svelte.ts'],
    languageOptions: { parserOptions: { parser: tseslint.parser, svelteConfig } },
  },
  {
    files: TESTS,
    rules: {
      // A stand-in for a command is async because the command is, awaiting nothing.
      '@typescript-eslint/require-await': 'off',
      // Recorded calls and parsed payloads are `any` in the test library's
      // types; the expectations on them check their values.
      '@typescript-eslint/no-unsafe-argument': 'off',
      '@typescript-eslint/no-unsafe-assignment': 'off',
      '@typescript-eslint/no-unsafe-call': 'off',
      '@typescript-eslint/no-unsafe-member-access': 'off',
      '@typescript-eslint/no-unsafe-return': 'off',
    },
  },
  {
    // The build's own scripts run on Node and are plain JavaScript, outside
    // the page's TypeScript project.
    files: ['**/*.js', '**/*.mjs'],
    extends: [tseslint.configs.disableTypeChecked],
    languageOptions: { globals: { ...globals.node } },
  },
);
