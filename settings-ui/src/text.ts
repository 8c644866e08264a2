// Small text rules shared by several components.

/** The text of a failed command: the application sends its error as text. */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (error !== null && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message;
  }
  return String(error);
}

/** The percentage of an update download, or null while its size is unknown. */
export function updatePercent(done: number, total: number | null): number | null {
  if (total == null || !(total > 0)) return null;
  return Math.min(100, Math.round((done / total) * 100));
}

/** Release notes split into the first web address (for the "What's new" button) and the text
 *  that is left, without its "What's new:" heading line. */
export function splitNotes(notes: string): { url: string | null; text: string } {
  const found = /https?:\/\/\S+/.exec(notes);
  let rest = found ? notes.slice(0, found.index) + notes.slice(found.index + found[0].length) : notes;
  const lines = rest.split('\n');
  const heading = lines.findIndex((line) => /^What's new:\s*$/.test(line));
  if (heading >= 0) lines.splice(heading, 1);
  rest = lines.join('\n').trim();
  return { url: found ? found[0] : null, text: rest };
}
