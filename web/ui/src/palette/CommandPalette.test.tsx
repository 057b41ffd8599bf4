import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup, fireEvent, render, screen } from '@testing-library/preact';
import { useState } from 'preact/hooks';
import type { SearchAnswer, SearchResult } from '../api/search';
import { registerCommands, useCommands } from './commands';
import { CommandPalette, describeTarget, helpOpen, Highlighted, KeyboardLayer, paletteOpen } from './CommandPalette';

afterEach(() => {
  cleanup();
  paletteOpen.value = false;
  helpOpen.value = false;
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

describe('describeTarget', () => {
  it('says where a result lies once, naming the client or the workflow', () => {
    const result = (kind: string, title: string, label: string, target: SearchResult['target'], owner: string): SearchResult => ({
      kind, title, label, target, owner, title_highlights: [], snippet: '', highlights: [], time: 0,
    });
    const cases: [SearchResult, string][] = [
      // The label is the row's title: not said again.
      [result('comment', '', 'Comment by Ada', { project: 'globex', thread: 'c-1' }, 'Globex Corp'), 'Globex Corp'],
      [result('note', '', 'Notes', { project: 'acme', file: 'notes.md', line: 3 }, 'Acme Ltd'), 'Acme Ltd · line 3'],
      [result('run', '', 'Run 2 of stg::01-intake', { project: 'acme', stage_id: 'stg::01-intake', run: 1 }, 'Acme Ltd'), 'Acme Ltd'],
      [result('file', 'brief.md', 'brief.md', { project: 'acme', file: 'brief.md', line: 9 }, 'Acme Ltd'), 'Acme Ltd · line 9'],
      // A project's title is its client: the slug tells it apart.
      [result('project', 'Acme Ltd', 'Acme Ltd', { project: 'acme' }, 'Acme Ltd'), 'acme'],
      [result('stage', 'Intake', '01-intake.md', { workflow: 'legal', stage_file: '01-intake.md', line: 7 }, 'Legal review'), 'Legal review · 01-intake.md · line 7'],
      [result('workflow', 'Legal review', 'Legal review', { workflow: 'legal' }, 'Legal review'), 'legal'],
      // A project without a client in its record: its slug.
      [result('comment', '', 'Comment by Ada', { project: 'acme', thread: 'c-2' }, ''), 'acme'],
    ];
    for (const [r, want] of cases) expect(describeTarget(r), `${r.kind} ${r.label}`).toBe(want);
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
              owner: 'Acme Ltd',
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

describe('KeyboardLayer', () => {
  // Keys are sent as the browser sends them, outside act(): the render a key
  // causes comes in a microtask, effects only after the next paint, and a
  // second key may come in between.
  const press = (key: string) => window.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }));
  const rendered = async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  };

  it('runs the command made for what is shown when a key follows another at once (K then J stepped two stages)', async () => {
    function Stages() {
      const [at, setAt] = useState(1);
      useCommands(
        () => [
          { id: 'next', title: 'Next', group: 'Stage', shortcut: 'J', disabled: at >= 2 ? 'last' : null, run: () => setAt(at + 1) },
          { id: 'previous', title: 'Previous', group: 'Stage', shortcut: 'K', disabled: at <= 0 ? 'first' : null, run: () => setAt(at - 1) },
        ],
        [at],
      );
      return <p data-testid="at">{at}</p>;
    }
    render(
      <>
        <Stages />
        <KeyboardLayer onOpenResult={() => undefined} searchScope="your projects" />
      </>,
    );
    const shown = () => screen.getByTestId('at').textContent;
    for (const [key, want] of [['k', '0'], ['j', '1'], ['j', '2'], ['k', '1']]) {
      press(key);
      await rendered();
      expect(shown(), `after ${key}`).toBe(want);
    }
  });

  it('lets the next key through as soon as the help sheet is closed (I right after Escape was lost)', async () => {
    const ran: string[] = [];
    const off = registerCommands([{ id: 'inbox', title: 'Open the inbox', group: 'General', shortcut: 'I', run: () => ran.push('inbox') }]);
    const { container } = render(<KeyboardLayer onOpenResult={() => undefined} searchScope="your projects" />);
    const sheet = container.querySelector<HTMLDialogElement>('dialog.help-sheet')!;
    press('?');
    await rendered();
    expect(sheet.open).toBe(true);
    press('i');
    expect(ran, 'the sheet holds the keys while open').toEqual([]);
    // Escape on a modal dialog is its cancel event.
    sheet.dispatchEvent(new Event('cancel', { cancelable: true }));
    await rendered();
    expect(sheet.open).toBe(false);
    press('i');
    expect(ran).toEqual(['inbox']);
    off();
  });
});
