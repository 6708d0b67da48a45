export const SHADES: number[];
export const RAMPS: string[];
export const THEMES: [string, string, [number, number, number], number][];
export const OUTPUTS: { css: string; palette: string };
export function oklch(c: [number, number, number]): string;
export function parseOklch(text: string): [number, number, number];
export function generateThemesCss(): string;
export function generatePaletteTs(): string;
export function readOutputs(): { css: string; palette: string };
