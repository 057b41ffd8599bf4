import { describe, expect, it } from 'vitest';
import type { Check, OnboardingStatus } from '../api/setup';
import { initialForm, stripVersion, validateSetup } from './OnboardingScreen';
import { describeCheck, offersProjectsFolder } from './SetupForm';
import { needsSetup, warningsOf } from './status';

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
  it('holds the user for the configuration, the claude program, the vault and the knowledge repository', () => {
    const found = { knowledge_repo: check(true, '/home/u/code/quillstone') };
    expect(needsSetup(status({}, found))).toBe(false);
    expect(needsSetup(status({ configured: false }, found))).toBe(true);
    expect(needsSetup(status({}, { ...found, claude: check(false) }))).toBe(true);
    expect(needsSetup(status({}, { ...found, vault: check(false) }))).toBe(true);
    // A suggested clone is not a found one: it must be saved first.
    expect(needsSetup(status())).toBe(true);
    // The name and Obsidian only inform.
    expect(needsSetup(status({}, { ...found, display_name: check(false), obsidian: check(false) }))).toBe(false);
  });

  it('shows the informational checks as plain notices until dismissed', () => {
    const s = status({}, { knowledge_repo: check(true, '/k') });
    const warnings = warningsOf(s, []);
    expect(warnings.map((w) => w.key)).toEqual(['display_name', 'obsidian']);
    for (const w of warnings) expect(`${w.title} ${w.text}`).not.toMatch(/git config|user\.name|ln -s|WORKFLOW_|config\.json|obsidian\.json/);
    expect(warningsOf(s, ['obsidian']).map((w) => w.key)).toEqual(['display_name']);
    // While the setup holds the user, the wizard says it all.
    expect(warningsOf(status(), [])).toEqual([]);
  });

  it('tells a suggested clone from a stale copy and from none, without settings keys', () => {
    const stale = { ...check(false, '/v/_system/repos/quillstone'), error: 'Found quillstone … set the `knowledge_repo` key in config.json' };
    const cases: [Partial<OnboardingStatus>, Check, RegExp][] = [
      [{ knowledge_repo_suggested: true }, check(false, '/home/u/code/quillstone'), /A copy was found at \/home\/u\/code\/quillstone/],
      [{ knowledge_repo_suggested: false }, stale, /is incomplete/],
      [{}, check(false), /^Not found/],
    ];
    for (const [over, c, problem] of cases) {
      const text = describeCheck('knowledge_repo', c, status(over, { knowledge_repo: c }));
      expect(text.problem).toMatch(problem);
      expect(`${text.problem} ${text.todo}`).not.toMatch(/knowledge_repo|config\.json|WORKFLOW_|ln -s/);
    }
  });

  it('offers to create projects/ only for the saved vault folder the form still names', () => {
    const saved = { claude_binary: '/c', vault_root: '/w', display_name: 'Ada', knowledge_repo: null };
    const form = { claude_binary: '/c', vault_root: '/w', knowledge_repo: '', display_name: 'Ada' };
    expect(offersProjectsFolder(status({ saved, vault_projects_missing: true }), form)).toBe(true);
    expect(offersProjectsFolder(status({ saved, vault_projects_missing: true }), { ...form, vault_root: '/other' })).toBe(false);
    expect(offersProjectsFolder(status({ saved, vault_projects_missing: false }), form)).toBe(false);
    expect(offersProjectsFolder(status({ saved: null, vault_projects_missing: true }), form)).toBe(false);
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
