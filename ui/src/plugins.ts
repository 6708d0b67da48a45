// Where the rest of the page plugs into the frame. The page shell (App.svelte,
// and Workspace.svelte with its top bar and tab row) and the start-up
// sequence (startup.ts) take every link, store and view of the later parts
// from here; the shell's files lie directly in src, above every folder.

// Event listeners of the modes, each registering once per page load.
export { modeListeners } from './modes/table';

// The surface list and the surface page.
export {
  zodurazList,
  restoreZodurazs,
  addZoduraz,
  removeZoduraz,
  MAX_SURFACES,
  surfaceLimitNotice,
} from './surfaces/zodurazList';
export { default as ZodurazPage } from './surfaces/ZodurazPage.svelte';

// Updates, news and the footer.
export { newsState, openNews, closeNews, probeNews, checkForUpdate, newsUrl } from './update/update.svelte';
export { default as BottomBar } from './update/BottomBar.svelte';

// Drawers and viewers.
export { default as AboutChain } from './about/AboutChain.svelte';
export { default as PageViewer } from './viewer/PageViewer.svelte';
export { default as FeedbackDrawer } from './feedback/FeedbackDrawer.svelte';
export { default as ConfigDrawer } from './config/ConfigDrawer.svelte';
