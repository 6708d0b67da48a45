// The Audio tab's side of the configuration drawer: the drawer asks the tab
// to read the output device list whenever it is open on the Audio tab. The
// device list belongs to the desktop mixer; until it is there, there is
// nothing to read.

/** Read the output device list again, unless a request is already running. */
export function requestOutputDevices(): void {}
