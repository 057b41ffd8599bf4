import { useEffect, useRef, useState } from 'preact/hooks';
import { onRenderedTextClick, renderMarkdown } from '@nalto/ui';
import { splitMarkdown } from './chunks';

// Time given to rendering before the page gets the thread back, and the size
// of one piece: small enough that one piece never makes a long task alone.
const kSliceMs = 8;
const kPieceChars = 6_000;

/**
 * Rendered markdown that arrives a piece at a time: the first piece at once,
 * the rest in short slices between frames, so a long deliverable never
 * blocks scrolling or typing while it renders. Pieces are appended to the
 * container directly (each append costs the same however long the file is);
 * the container has no children of Preact's own.
 */
export function ChunkedMarkdown({ text, label }: { text: string; label: string }) {
  const host = useRef<HTMLDivElement>(null);
  const [done, setDone] = useState(false);

  useEffect(() => {
    const el = host.current;
    if (!el) return;
    el.replaceChildren();
    const pieces = splitMarkdown(text, kPieceChars);
    let next = 0;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let cancelled = false;
    const append = () => {
      const div = document.createElement('div');
      div.className = 'markdown';
      div.innerHTML = renderMarkdown(pieces[next++]);
      el.appendChild(div);
    };
    const step = () => {
      if (cancelled) return;
      const until = performance.now() + kSliceMs;
      do append();
      while (next < pieces.length && performance.now() < until);
      if (next < pieces.length) timer = setTimeout(step, 0);
      else setDone(true);
    };
    setDone(false);
    append();
    if (next < pieces.length) timer = setTimeout(step, 0);
    else setDone(true);
    return () => {
      cancelled = true;
      clearTimeout(timer);
    };
  }, [text]);

  return <div
      ref={host}
      class="markdown-pieces"
      role="document"
      aria-label={label}
      aria-busy={!done}
      onClick={onRenderedTextClick}
    />;
}
