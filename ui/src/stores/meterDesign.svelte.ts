// Which meter design every console draws: "segments" or "bar".

import { updateSettings } from './settings';

export type MeterDesign = 'segments' | 'bar';

export const meterDesignState = $state<{ design: MeterDesign }>({ design: 'segments' });

/** Takes `value` only when it is exactly one of the two designs; saves nothing. */
export function applyMeterDesign(value: unknown): void {
  if (value === 'segments' || value === 'bar') meterDesignState.design = value;
}

/** The operator's pick: shown at once and kept in the settings document. */
export function setMeterDesign(design: MeterDesign): void {
  meterDesignState.design = design;
  updateSettings({ meterDesign: design });
}
