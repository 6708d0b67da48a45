import { mount } from 'svelte';
import App from './App.svelte';
import { showToast } from './lib/toasts.svelte';
import { startScreenPainted } from './startup';
import './app.css';

declare global {
  interface Window {
    /** The page's own helpers for automation of the running program. */
    __ZODURAZ_PAGE__?: { showToast: typeof showToast; flushPendingSaves: () => void };
  }
}

// The settings store (with the dictionaries) comes with the rest of the
// page, once the start screen is on screen. Before the store has loaded
// nothing can be waiting to be saved. The notices are listened for by the
// start-up, once the operator's language is applied.
let settings: typeof import('./stores/settings') | undefined;
if (window.top === window.self) {
  window.__ZODURAZ_PAGE__ = { showToast, flushPendingSaves: () => settings?.flushPendingSaves() };
  void startScreenPainted().then(() => {
    import('./stores/settings').then(
      (m) => (settings = m),
      (err) => console.warn('settings: the store could not be loaded:', err),
    );
  });
}

const target = document.getElementById('app');
if (target) mount(App, { target });
