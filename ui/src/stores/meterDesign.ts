export { meterDesignState, applyMeterDesign, setMeterDesign, type MeterDesign } from './meterDesign.svelte';
