import { describe, expect, it } from 'vitest';
import type { Check, OnboardingStatus } from '../api/setup';
import { initialForm, stripVersion, validateSetup } from './OnboardingScreen';
import { needsSetup } from './status';

const check = (ok: boolean, value: string | null = null): Check => ({
  name: 'x',
  ok,
  resolved_value: value,
  error: ok ? null : 'failed',
  recovery_hint: null,
});

const status = (over: Partial<OnboardingStatus> = {}, checks: Partial<OnboardingStatus['checks']> = {}): OnboardingStatus => ({
  configured: true,
  saved: null,
  checks: {
    claude: check(true, '/usr/bin/claude (2.0.1 (beta))'),
    vault: check(true, '/v'),
    display_name: check(false),
    obsidian: check(false),
    knowledge_repo: check(false, '/home/u/code/quillstone'),
    ...checks,
  },
  ...over,
});

describe('setup wizard', () => {
  it('holds the user only for the configuration, the claude program and the vault', () => {
    expect(needsSetup(status())).toBe(false);
    expect(needsSetup(status({ configured: false }))).toBe(true);
    expect(needsSetup(status({}, { claude: check(false) }))).toBe(true);
    expect(needsSetup(status({}, { vault: check(false) }))).toBe(true);
  });

  it('fills the fields from what the checks found, the saved setup first', () => {
    expect(initialForm(status())).toEqual({
      claude_binary: '/usr/bin/claude',
      vault_root: '/v',
      knowledge_repo: '/home/u/code/quillstone',
      display_name: '',
    });
    const saved = { claude_binary: '/c', vault_root: '/w', display_name: 'Ada', knowledge_repo: null };
    expect(initialForm(status({ saved }))).toEqual({ claude_binary: '/c', vault_root: '/w', knowledge_repo: '/home/u/code/quillstone', display_name: 'Ada' });
  });

  it.each([
    ['/usr/local/bin/claude (2.0.1 (beta))', '/usr/local/bin/claude'],
    ['/usr/bin/claude', '/usr/bin/claude'],
    [null, ''],
  ])('strips the version from %j', (v, path) => expect(stripVersion(v)).toBe(path));

  it('asks for the two paths the service needs', () => {
    expect(validateSetup({ claude_binary: ' ', vault_root: '', knowledge_repo: '', display_name: '' })).toEqual({
      claude_binary: 'Enter where the claude program is installed.',
      vault_root: 'Enter your vault folder (the one that holds projects/).',
    });
    expect(validateSetup({ claude_binary: '/c', vault_root: '/v', knowledge_repo: '', display_name: '' })).toEqual({});
  });
});
