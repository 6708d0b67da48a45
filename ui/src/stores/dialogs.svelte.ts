// Open flags of the dialogs that the top bar's menu opens. The page shell
// shows each dialog while its flag is true and hands the close operation to
// the dialog as its `onclose`. Opening one never closes another.

export interface DialogFlag {
  open: boolean;
}

/** A dialog's flag, closed, with the operations that open and close it. */
function dialog(): [flag: DialogFlag, open: () => void, close: () => void] {
  const flag = $state<DialogFlag>({ open: false });
  return [flag, () => (flag.open = true), () => (flag.open = false)];
}

export const [aboutDialog, openAbout, closeAbout] = dialog();
export const [manualDialog, openManual, closeManual] = dialog();
export const [feedbackDialog, openFeedback, closeFeedback] = dialog();
export const [configDialog, openConfig, closeConfig] = dialog();
