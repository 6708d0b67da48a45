// Open flags of the dialogs that the top bar's menu opens. The page shell
// shows each dialog while its flag is true and hands the close operation to
// the dialog as its `onclose`. Opening one never closes another.

export interface DialogFlag {
  open: boolean;
}

export const aboutDialog = $state<DialogFlag>({ open: false });
export const manualDialog = $state<DialogFlag>({ open: false });
export const feedbackDialog = $state<DialogFlag>({ open: false });
export const configDialog = $state<DialogFlag>({ open: false });

export function openAbout(): void {
  aboutDialog.open = true;
}
export function closeAbout(): void {
  aboutDialog.open = false;
}
export function openManual(): void {
  manualDialog.open = true;
}
export function closeManual(): void {
  manualDialog.open = false;
}
export function openFeedback(): void {
  feedbackDialog.open = true;
}
export function closeFeedback(): void {
  feedbackDialog.open = false;
}
export function openConfig(): void {
  configDialog.open = true;
}
export function closeConfig(): void {
  configDialog.open = false;
}
