import { useEffect, useState } from 'preact/hooks';
import { renderMarkdown } from '@nalto/ui';
import { splitMarkdown } from './chunks';

// Time given to rendering before the page gets the thread back.
const kSliceMs = 12;

/**
 * Rendered markdown that arrives a piece at a time: the first piece at once,
 * the rest in short slices between frames, so a long deliverable never
 * blocks scrolling or typing while it renders.
 */
export function ChunkedMarkdown({ text, label }: { text: string; label: string }) {
  const [html, setHtml] = useState<string[]>([]);
  const [done, setDone] = useState(false);

  useEffect(() => {
    const pieces = splitMarkdown(text);
    let next = 0;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let cancelled = false;
    const out: string[] = [];
    const step = () => {
      if (cancelled) return;
      const until = performance.now() + kSliceMs;
      do out.push(renderMarkdown(pieces[next++]));
      while (next < pieces.length && performance.now() < until);
      setHtml(out.slice());
      if (next < pieces.length) timer = setTimeout(step, 0);
      else setDone(true);
    };
    setDone(false);
    // The first piece is rendered now, so a short file shows without a flash.
    out.push(renderMarkdown(pieces[next++]));
    setHtml(out.slice());
    if (next < pieces.length) timer = setTimeout(step, 0);
    else setDone(true);
    return () => {
      cancelled = true;
      clearTimeout(timer);
    };
  }, [text]);

  return (
    <div class="markdown-pieces" role="document" aria-label={label} aria-busy={!done}>
      {html.map((h, i) => (
        <div key={i} class="markdown" dangerouslySetInnerHTML={{ __html: h }} />
      ))}
    </div>
  );
}
