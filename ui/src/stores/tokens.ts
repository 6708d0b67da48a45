export { markTokenEdited, markTokensUnreadable, tokenMarks, tokensEdited, tokenUnreadable } from './tokens.svelte';
