// Shape of one language's licence agreement. Plain text only: the drawer
// shows every field as text, never as markup.
export interface EulaSection {
  /** Heading with its number, in capitals ("1. DEFINITIONS"). */
  title: string;
  /** One to three paragraphs. */
  body: string[];
}

export interface EulaText {
  /** The paragraphs before the first section: the licensor, then the request to read first. */
  intro: string[];
  sections: EulaSection[];
  copyright: string;
}
