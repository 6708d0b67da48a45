// Set by the build (vite.config.ts): the most surfaces the settings keep,
// the back end's kMaxSurfaces.
declare const __MAX_SURFACES__: number;
