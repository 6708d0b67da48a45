// Set by the build (vite.config.ts): the program's version as it is shown.
declare const __APP_VERSION__: string;
