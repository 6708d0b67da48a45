export function maxSurfaces(): number;
