import { describe, expect, it } from 'vitest';
import { shouldNotify, type NotifyContext } from './store';

const all = { prompts: true, gates: true, runs: true };
const base: NotifyContext = { permission: 'granted', settings: all, focused: false, shownProject: null };

describe('whether a notification is shown', () => {
  it.each<[string, Partial<NotifyContext>, 'prompts' | 'gates' | 'runs', string | null, boolean]>([
    ['granted, page in the background', {}, 'prompts', 'acme', true],
    ['not allowed by the user', { permission: 'default' }, 'prompts', 'acme', false],
    ['denied', { permission: 'denied' }, 'runs', 'acme', false],
    ['no Notification API', { permission: 'unsupported' }, 'runs', 'acme', false],
    ['its kind turned off', { settings: { ...all, gates: false } }, 'gates', 'acme', false],
    ['another kind turned off', { settings: { ...all, gates: false } }, 'runs', 'acme', true],
    ['focused on that very project', { focused: true, shownProject: 'acme' }, 'prompts', 'acme', false],
    ['focused on another project', { focused: true, shownProject: 'globex' }, 'prompts', 'acme', true],
    ['that project shown, window in the background', { focused: false, shownProject: 'acme' }, 'runs', 'acme', true],
    ['focused, a request naming no project', { focused: true, shownProject: 'acme' }, 'prompts', null, true],
  ])('%s', (_, ctx, kind, project, shown) => {
    expect(shouldNotify(kind, project, { ...base, ...ctx })).toBe(shown);
  });
});
