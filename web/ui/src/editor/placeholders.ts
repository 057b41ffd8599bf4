// `{{inputs.key}}` placeholders in stage prompts: found, classified against
// the stage's operator inputs, and completed. Plain functions, so the editor
// and the tests share them.

export const PLACEHOLDER_RE = /\{\{\s*inputs\.([A-Za-z0-9_-]*)\s*\}\}/g;

export interface PlaceholderSpan {
  from: number;
  to: number;
  key: string;
  known: boolean;
}

export function findPlaceholders(text: string, knownKeys: readonly string[]): PlaceholderSpan[] {
  const known = new Set(knownKeys);
  const spans: PlaceholderSpan[] = [];
  for (const m of text.matchAll(PLACEHOLDER_RE)) {
    const from = m.index ?? 0;
    spans.push({ from, to: from + m[0].length, key: m[1], known: known.has(m[1]) });
  }
  return spans;
}

export interface Completion {
  /** Where the replaced text starts. */
  from: number;
  options: { label: string; apply: string; detail?: string }[];
}

/**
 * What to offer when the cursor is at `pos`: after "{{", "{{inputs." or a
 * partly typed key, every input key that starts with what is typed, each
 * applied as the whole "{{inputs.key}}".
 */
export function completePlaceholder(
  text: string,
  pos: number,
  inputs: readonly { key: string; label?: string }[],
): Completion | null {
  const before = text.slice(Math.max(0, pos - 80), pos);
  const m = /\{\{\s*(?:i(?:n(?:p(?:u(?:t(?:s(?:\.([A-Za-z0-9_-]*))?)?)?)?)?)?)?$/.exec(before);
  if (!m) return null;
  const typed = m[1] ?? '';
  const from = pos - m[0].length;
  const closing = text.slice(pos, pos + 2) === '}}';
  const options = inputs
    .filter((i) => i.key.startsWith(typed))
    .map((i) => ({ label: `{{inputs.${i.key}}}`, apply: closing ? `{{inputs.${i.key}` : `{{inputs.${i.key}}}`, detail: i.label }));
  return options.length ? { from, options } : null;
}
