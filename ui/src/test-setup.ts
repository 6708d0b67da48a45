// Set-up of the page's unit tests, run before each test file (happy-dom).
import { trackAnimations } from './testAnimations';

trackAnimations();

// Cancelling an animation rejects its `finished` promise, and a browser
// marks that promise as handled as it does so (Web Animations, "cancel an
// animation"): a transition that Svelte cancels (an intro or outro cut
// short, a component torn down mid-transition) reports nothing. happy-dom
// leaves the rejection unhandled, and Vitest fails the run on an error that
// no browser raises. Mark it handled the same way; whoever waits on
// `finished` still sees the rejection.
// eslint-disable-next-line @typescript-eslint/unbound-method -- called below with the object's own `this`
const cancel = Animation.prototype.cancel;
Animation.prototype.cancel = function (this: Animation) {
  this.finished?.catch(() => {});
  return cancel.call(this);
};
