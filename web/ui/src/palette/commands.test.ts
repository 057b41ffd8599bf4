import { describe, expect, it } from 'vitest';
import { commandForKey, commands, filterCommands, matchesShortcut, registerCommands, type Command } from './commands';

function key(k: string, mods: { ctrl?: boolean; meta?: boolean; shift?: boolean; alt?: boolean } = {}) {
  return { key: k, ctrlKey: !!mods.ctrl, metaKey: !!mods.meta, shiftKey: !!mods.shift, altKey: !!mods.alt };
}

const noop = () => undefined;
const cmd = (id: string, shortcut: string, more: Partial<Command> = {}): Command => ({ id, title: id, group: 'Stage', shortcut, run: noop, ...more });

describe('matchesShortcut', () => {
  it('matches keys and modifiers exactly, Cmd as Ctrl, symbols whatever Shift they need', () => {
    const cases: [ReturnType<typeof key>, string, boolean][] = [
      [key('r'), 'R', true],
      [key('R', { shift: true }), 'R', false],
      [key('R', { shift: true }), 'Shift+R', true],
      [key('r', { ctrl: true }), 'R', false],
      [key('k', { ctrl: true }), 'Ctrl+K', true],
      [key('k', { meta: true }), 'Ctrl+K', true],
      [key('P', { ctrl: true, shift: true }), 'Ctrl+Shift+P', true],
      [key('p', { ctrl: true }), 'Ctrl+Shift+P', false],
      [key('?', { shift: true }), '?', true],
      [key('?'), '?', true],
      [key('/', { shift: false }), '?', false],
      [key('s', { ctrl: true, alt: true }), 'Ctrl+S', false],
    ];
    for (const [e, shortcut, want] of cases) expect(matchesShortcut(e, shortcut), `${JSON.stringify(e)} ${shortcut}`).toBe(want);
  });
});

describe('commandForKey', () => {
  function event(k: string, target: HTMLElement, mods: { ctrl?: boolean; shift?: boolean } = {}) {
    const e = new KeyboardEvent('keydown', { key: k, ctrlKey: !!mods.ctrl, shiftKey: !!mods.shift, bubbles: true });
    Object.defineProperty(e, 'target', { value: target });
    return e;
  }
  const list = [cmd('run', 'R'), cmd('save', 'Ctrl+S', { inFields: true }), cmd('allow', 'Y', { inDialogs: true }), cmd('palette', 'Ctrl+K', { altShortcuts: ['Ctrl+Shift+P'], inFields: true })];

  it('fires nothing of single keys while the user types, in whatever kind of field', () => {
    const fields: HTMLElement[] = [
      document.createElement('textarea'),
      Object.assign(document.createElement('input'), { type: 'text' }),
      Object.assign(document.createElement('input'), { type: 'search' }),
      document.createElement('select'),
    ];
    const editable = document.createElement('div');
    editable.setAttribute('contenteditable', 'true');
    fields.push(editable);
    for (const field of fields) {
      expect(commandForKey(event('r', field), list), field.outerHTML).toBeUndefined();
      expect(commandForKey(event('s', field, { ctrl: true }), list)?.id).toBe('save');
      expect(commandForKey(event('P', field, { ctrl: true, shift: true }), list)?.id).toBe('palette');
    }
    const checkbox = Object.assign(document.createElement('input'), { type: 'checkbox' });
    expect(commandForKey(event('r', checkbox), list)?.id).toBe('run');
    expect(commandForKey(event('r', document.body), list)?.id).toBe('run');
  });

  it('lets only a dialog’s own answers through while it is open', () => {
    expect(commandForKey(event('r', document.body), list, true)).toBeUndefined();
    expect(commandForKey(event('y', document.body), list, true)?.id).toBe('allow');
  });
});

describe('registry and filter', () => {
  it('offers what mounted screens registered, until they unregister', () => {
    const off1 = registerCommands([cmd('a', 'A')]);
    const off2 = registerCommands([cmd('b', 'B')]);
    expect(commands.value.map((c) => c.id)).toEqual(['a', 'b']);
    off1();
    expect(commands.value.map((c) => c.id)).toEqual(['b']);
    off2();
    expect(commands.value).toEqual([]);
  });

  it('finds commands by every word, the last as a prefix, without case or accents', () => {
    const list = [
      cmd('run', 'R', { title: 'Run the stage', keywords: 'start' }),
      cmd('approve', 'A', { title: 'Approve the stage…' }),
      cmd('resume', '', { title: 'Résumé review', group: 'Go to' }),
    ];
    const cases: [string, string[]][] = [
      ['', ['run', 'approve', 'resume']],
      ['stage', ['run', 'approve']],
      ['st', ['run', 'approve']],
      ['run sta', ['run']],
      ['start', ['run']],
      ['RESUME', ['resume']],
      ['go res', ['resume']],
      ['nothing', []],
    ];
    for (const [q, ids] of cases) expect(filterCommands(list, q).map((c) => c.id), q).toEqual(ids);
  });
});
