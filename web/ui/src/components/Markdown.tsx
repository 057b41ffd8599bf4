import { useMemo } from 'preact/hooks';
import { renderMarkdown } from '../markdown';

/** Rendered markdown; raw HTML in the source is shown as text. */
export function MarkdownView({ text, label }: { text: string; label?: string }) {
  const html = useMemo(() => renderMarkdown(text), [text]);
  return <div class="markdown" aria-label={label} dangerouslySetInnerHTML={{ __html: html }} />;
}
