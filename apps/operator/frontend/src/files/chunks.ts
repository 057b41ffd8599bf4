// A long deliverable is rendered a piece at a time so the page never stops
// answering: the markdown is cut at blank lines between top-level blocks
// (never inside a fenced code block, never before an indented or list
// continuation line), into pieces of about `target` characters.

const fence = /^ {0,3}(`{3,}|~{3,})/;
const continuation = /^(\s|[-*+] |\d+[.)] |>)/;

export function splitMarkdown(text: string, target = 16_000): string[] {
  if (text.length <= target) return [text];
  const lines = text.split('\n');
  const pieces: string[] = [];
  let start = 0; // line index where the current piece starts
  let size = 0;
  let open: string | null = null; // the fence that opened the current code block
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    const m = fence.exec(line);
    if (m) {
      if (open === null) open = m[1];
      else if (m[1][0] === open[0] && m[1].length >= open.length) open = null;
    }
    size += line.length + 1;
    const next = lines[i + 1];
    if (
      size >= target &&
      open === null &&
      line.trim() === '' &&
      next !== undefined &&
      next.trim() !== '' &&
      !continuation.test(next)
    ) {
      pieces.push(lines.slice(start, i + 1).join('\n'));
      start = i + 1;
      size = 0;
    }
  }
  pieces.push(lines.slice(start).join('\n'));
  return pieces;
}
