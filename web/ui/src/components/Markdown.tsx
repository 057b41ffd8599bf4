import { useMemo } from 'preact/hooks';
import { onRenderedTextClick, renderMarkdown } from '../markdown';

/**
 * Rendered markdown; raw HTML in the source is shown as text, images are not
 * fetched and links open outside the app (see markdown.ts).
 */
export function MarkdownView({ text, label }: { text: string; label?: string }) {
  const html = useMemo(() => renderMarkdown(text), [text]);
  return <div class="markdown" aria-label={label} onClick={onRenderedTextClick} dangerouslySetInnerHTML={{ __html: html }} />;
}
