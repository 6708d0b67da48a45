import { mount } from 'svelte';
import App from './App.svelte';
import { showToast } from './components/toasts.svelte';
import { startScreenPainted } from './startup';
import './app.css';

declare global {
  interface Window {
    /** The page's own helpers for automation of the running program. */
    __ZODURAZ_PAGE__?: { showToast: typeof showToast; flushPendingSaves: () => void };
  }
}

// The settings store and the notices (with the dictionaries) come with the
// rest of the page, once the start screen is on screen. Before the store has
// loaded nothing can be waiting to be saved.
let settings: typeof import('./stores/settings') | undefined;
if (window.top === window.self) {
  window.__ZODURAZ_PAGE__ = { showToast, flushPendingSaves: () => settings?.flushPendingSaves() };
  void startScreenPainted().then(() => {
    import('./stores/settings').then(
      (m) => (settings = m),
      (err) => console.warn('settings: the store could not be loaded:', err),
    );
    import('./lib/notices')
      .then((m) => m.listenNotices())
      .catch((err) => console.warn('notices: the listener could not be registered:', err));
  });
}

const target = document.getElementById('app');
if (target) mount(App, { target });
