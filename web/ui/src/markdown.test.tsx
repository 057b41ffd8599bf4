import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { renderMarkdown } from './markdown';
import { MarkdownView } from './components/Markdown';

function rendered(text: string): HTMLElement {
  const el = document.createElement('div');
  el.innerHTML = renderMarkdown(text);
  return el;
}

describe('renderMarkdown', () => {
  it('loads nothing: images become a note naming their host and a button to open them', () => {
    const cases = [
      { text: '![chart](https://evil.example/leak?secret=42)', host: 'evil.example', name: 'Image “chart”' },
      { text: '![](http://127.0.0.1:9/x.png)', host: '127.0.0.1:9', name: 'Image' },
      { text: '[![badge](https://img.example/b.svg)](https://example.org)', host: 'img.example', name: 'Image “badge”' },
      { text: '![a][ref]\n\n[ref]: https://cdn.example/a.png', host: 'cdn.example', name: 'Image “a”' },
    ];
    for (const c of cases) {
      const el = rendered(c.text);
      expect(el.querySelector('img'), c.text).toBeNull();
      const note = el.querySelector('.remote-image');
      expect(note?.textContent, c.text).toContain(`${c.name} from ${c.host} is not loaded here.`);
      const button = el.querySelector<HTMLButtonElement>('button[data-open-url]');
      expect(button?.textContent, c.text).toBe(`Open ${c.host} in your browser`);
    }
  });

  it('shows images of other schemes, and raw HTML, as text', () => {
    for (const text of ['![x](javascript:alert(1))', '![x](data:image/png;base64,AAAA)', '<img src="https://e.example/a.png">']) {
      const el = rendered(text);
      expect(el.querySelector('img'), text).toBeNull();
      expect(el.querySelector('button'), text).toBeNull();
    }
  });

  it('keeps the address of an image whole and escaped for its button', () => {
    const el = rendered('![q](https://e.example/a.png?x=1&y="2")');
    expect(el.querySelector<HTMLButtonElement>('button')?.dataset.openUrl).toBe('https://e.example/a.png?x=1&y=%222%22');
  });

  it('sets links to open apart from the page and aligns columns without inline styles', () => {
    const el = rendered('[site](https://example.org)\n\n| a | b |\n|--:|:-:|\n| 1 | 2 |\n');
    const link = el.querySelector('a');
    expect(link?.getAttribute('target')).toBe('_blank');
    expect(link?.getAttribute('rel')).toBe('noopener noreferrer');
    expect(el.querySelector('[style]')).toBeNull();
    expect([...el.querySelectorAll('th')].map((th) => th.className)).toEqual(['align-right', 'align-center']);
  });
});

describe('links and image buttons in rendered text', () => {
  afterEach(() => {
    cleanup();
    delete window.nalto;
    vi.restoreAllMocks();
  });

  const text = '[site](https://example.org/page) and [section](#part)\n\n![map](https://tiles.example/1.png)';

  it('in the window go to the desktop through the bridge, never to the app view', async () => {
    const openExternal = vi.fn(() => Promise.resolve(true));
    window.nalto = { api: { open_external: openExternal } };
    const open = vi.spyOn(window, 'open').mockImplementation(() => null);
    render(<MarkdownView text={text} label="Notes" />);

    const link = screen.getByRole('link', { name: 'site' });
    expect(fireEvent.click(link)).toBe(false); // the view does not follow it
    fireEvent.click(screen.getByRole('button', { name: 'Open tiles.example in your browser' }));
    expect(openExternal.mock.calls).toEqual([['https://example.org/page'], ['https://tiles.example/1.png']]);
    expect(open).not.toHaveBeenCalled();
    // A link within the page stays one.
    expect(fireEvent.click(screen.getByRole('link', { name: 'section' }))).toBe(true);
    expect(openExternal).toHaveBeenCalledTimes(2);
  });

  it('in a browser open a new tab that has no handle on the app', () => {
    const open = vi.spyOn(window, 'open').mockImplementation(() => null);
    render(<MarkdownView text={text} label="Notes" />);
    expect(fireEvent.click(screen.getByRole('link', { name: 'site' }))).toBe(false);
    fireEvent.click(screen.getByRole('button', { name: 'Open tiles.example in your browser' }));
    expect(open.mock.calls).toEqual([
      ['https://example.org/page', '_blank', 'noopener,noreferrer'],
      ['https://tiles.example/1.png', '_blank', 'noopener,noreferrer'],
    ]);
  });
});
