import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/preact';
import type { SearchAnswer } from '../api/search';
import { registerCommands } from './commands';
import { CommandPalette, Highlighted, paletteOpen } from './CommandPalette';

afterEach(() => {
  cleanup();
  paletteOpen.value = false;
  vi.unstubAllGlobals();
});

describe('Highlighted', () => {
  it('marks the ranges, counted in UTF-16 units, and skips ranges out of order or past the end', () => {
    const cases: { text: string; ranges: [number, number][]; marks: string[] }[] = [
      { text: 'Ça va, Über alles', ranges: [[7, 11]], marks: ['Über'] },
      { text: '😀 résumé here', ranges: [[3, 9]], marks: ['résumé'] },
      { text: 'a b c', ranges: [[4, 5], [0, 1]], marks: ['c'] },
      { text: 'short', ranges: [[2, 40]], marks: [] },
    ];
    for (const c of cases) {
      const { container, unmount } = render(<Highlighted text={c.text} ranges={c.ranges} />);
      expect([...container.querySelectorAll('mark')].map((m) => m.textContent), c.text).toEqual(c.marks);
      expect(container.textContent).toBe(c.text);
      unmount();
    }
  });
});

describe('CommandPalette', () => {
  it('lists the commands, searches as the user types, and opens the chosen result', async () => {
    // happy-dom has no modal dialogs: showModal opens it as a plain one.
    HTMLDialogElement.prototype.showModal ??= function (this: HTMLDialogElement) {
      this.setAttribute('open', '');
    };
    const answer: SearchAnswer = {
      query: 'addend',
      groups: [
        {
          kind: 'comment',
          heading: 'Comments',
          total: 1,
          results: [
            {
              kind: 'comment',
              title: '',
              title_highlights: [],
              label: 'Comment by Ada',
              snippet: 'the data addendum',
              highlights: [[9, 17]],
              time: 0,
              target: { project: 'acme', thread: 'c-1' },
            },
          ],
        },
      ],
    };
    const asked: string[] = [];
    vi.stubGlobal(
      'fetch',
      vi.fn(async (url: string) => {
        asked.push(url);
        const body = url.startsWith('/api/search?') ? answer : { state: 'ready', documents: 1 };
        return new Response(JSON.stringify(body), { status: 200, headers: { 'Content-Type': 'application/json' } });
      }),
    );
    const ran: string[] = [];
    const off = registerCommands([{ id: 'run', title: 'Run the stage', group: 'Stage', shortcut: 'R', run: () => ran.push('run') }]);
    const opened: string[] = [];
    render(<CommandPalette onOpenResult={(r) => opened.push(String(r.target.thread))} searchScope="your projects" />);
    paletteOpen.value = true;
    const box = await screen.findByRole('combobox', { name: 'Command or search' });
    expect(screen.getByRole('option', { name: /Run the stage/ })).toBeTruthy();
    expect(asked).toEqual(['/api/search/status']);

    fireEvent.input(box, { target: { value: 'addend' } });
    await screen.findByText('addendum');
    expect(asked.at(-1)).toBe('/api/search?q=addend&limit=5');
    // No command matches "addend": the one result is chosen; Enter opens it.
    fireEvent.keyDown(box, { key: 'Enter' });
    expect(opened).toEqual(['c-1']);
    expect(paletteOpen.value).toBe(false);
    expect(ran).toEqual([]);
    off();
  });
});
