import { mount } from 'svelte';
import App from './App.svelte';
import { showToast } from './components/toasts';
import { flushPendingSaves } from './stores/settings';
import { listenNotices } from './lib/notices';
import './app.css';

declare global {
  interface Window {
    /** The page's own helpers for automation of the running program. */
    __ZODURAZ_PAGE__?: { showToast: typeof showToast; flushPendingSaves: typeof flushPendingSaves };
  }
}

if (window.top === window.self) {
  window.__ZODURAZ_PAGE__ = { showToast, flushPendingSaves };
  listenNotices().catch((err) => console.warn('notices: the listener could not be registered:', err));
}

const target = document.getElementById('app');
if (target) mount(App, { target });
