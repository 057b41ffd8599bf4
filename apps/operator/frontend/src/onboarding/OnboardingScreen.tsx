import { useEffect, useState } from 'preact/hooks';
import {
  ErrorNotice,
  FieldErrors,
  Notice,
  TextField,
  canPickFile,
  canPickFolder,
  navigate,
  nativeApi,
  route,
} from '@nalto/ui';
import { saveOnboarding, type Check, type OnboardingStatus } from '../api/setup';
import { needsSetup, refreshSetup, setupStatus } from './status';

/** "/usr/bin/claude (2.1.3 (Claude Code))" -> "/usr/bin/claude": the check shows the path with its version. */
export function stripVersion(value: string | null): string {
  if (!value) return '';
  const cut = value.indexOf(' (');
  return cut === -1 ? value : value.slice(0, cut);
}

interface Form {
  claude_binary: string;
  vault_root: string;
  knowledge_repo: string;
  display_name: string;
}

/** What the wizard fills in from the saved setup, else from what the checks found. */
export function initialForm(s: OnboardingStatus): Form {
  const c = s.checks;
  return {
    claude_binary: s.saved?.claude_binary ?? stripVersion(c.claude.resolved_value),
    vault_root: s.saved?.vault_root ?? (c.vault.resolved_value || ''),
    knowledge_repo: s.saved?.knowledge_repo ?? (c.knowledge_repo.resolved_value || ''),
    display_name: s.saved?.display_name ?? (c.display_name.resolved_value || ''),
  };
}

/** Client-side rules before saving: the service takes any text, so empty paths are caught here. */
export function validateSetup(f: Form): Partial<Record<keyof Form, string>> {
  const errors: Partial<Record<keyof Form, string>> = {};
  if (f.claude_binary.trim() === '') errors.claude_binary = 'Enter where the claude program is installed.';
  if (f.vault_root.trim() === '') errors.vault_root = 'Enter your vault folder (the one that holds projects/).';
  return errors;
}

const kCheckLabels: Record<keyof OnboardingStatus['checks'], string> = {
  claude: 'The claude program',
  vault: 'Your vault folder',
  display_name: 'Your name on approvals',
  obsidian: 'Obsidian',
  knowledge_repo: 'The knowledge repository',
};

/** The setup wizard: checks, then the four settings, save and check again. */
export function OnboardingScreen() {
  const status = setupStatus.value!;
  const [form, setForm] = useState<Form>(() => initialForm(status));
  const [errors, setErrors] = useState<Partial<Record<keyof Form, string>>>({});
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<unknown>(null);
  const [saved, setSaved] = useState(false);
  const ready = !needsSetup(status);

  // Keep the wizard on screen after a save makes the setup pass, until the user continues.
  useEffect(() => {
    if (route.value[0] !== 'onboarding') navigate(['onboarding'], { replace: true });
  }, []);

  const set = (k: keyof Form) => (v: string) => setForm((f) => ({ ...f, [k]: v }));

  const browse = async (k: keyof Form, kind: 'file' | 'folder') => {
    const api = nativeApi();
    const picked = await (kind === 'file' ? api?.pick_file?.() : api?.pick_folder?.());
    if (picked) set(k)(picked);
  };

  const save = async (e: Event) => {
    e.preventDefault();
    const v = validateSetup(form);
    setErrors(v);
    setFailure(null);
    setSaved(false);
    if (Object.keys(v).length > 0) return;
    setBusy(true);
    try {
      await saveOnboarding({
        claude_binary: form.claude_binary.trim(),
        vault_root: form.vault_root.trim(),
        display_name: form.display_name,
        knowledge_repo: form.knowledge_repo.trim() === '' ? null : form.knowledge_repo.trim(),
      });
      setSaved(true);
      await refreshSetup();
    } catch (err) {
      if (err instanceof FieldErrors) {
        setErrors({
          claude_binary: err.forField('claude_binary'),
          vault_root: err.forField('vault_root'),
          display_name: err.forField('display_name'),
          knowledge_repo: err.forField('knowledge_repo'),
        });
      }
      setFailure(err);
    } finally {
      setBusy(false);
    }
  };

  const pickFile = canPickFile();
  const pickFolder = canPickFolder();

  return (
    <main class="screen onboarding">
      <div class="screen-header">
        <h1>Set up Nalto-Workflow</h1>
      </div>
      <p class="muted">
        The app needs the claude program, your vault folder and your name for approvals. Fill in what is missing,
        save, and the checks run again.
      </p>
      <section class="card stack" aria-labelledby="checks-title">
        <div class="row">
          <h2 id="checks-title">Checks</h2>
          <span class="spacer" />
          <button type="button" class="small" disabled={busy} onClick={() => void refreshSetup()}>
            Check again
          </button>
        </div>
        <ul class="checks" aria-label="Setup checks">
          {(Object.keys(kCheckLabels) as (keyof OnboardingStatus['checks'])[]).map((k) => (
            <CheckRow
              key={k}
              label={kCheckLabels[k]}
              check={status.checks[k]}
              optional={k === 'display_name' || k === 'obsidian' || k === 'knowledge_repo'}
            />
          ))}
        </ul>
      </section>
      <form class="card stack" onSubmit={save} aria-label="Setup" noValidate>
        <h2>Your settings</h2>
        <PathField
          label="Claude program"
          value={form.claude_binary}
          onInput={set('claude_binary')}
          error={errors.claude_binary}
          hint="The claude command-line program, for example /usr/local/bin/claude."
          browse={pickFile ? () => void browse('claude_binary', 'file') : undefined}
        />
        <PathField
          label="Vault folder"
          value={form.vault_root}
          onInput={set('vault_root')}
          error={errors.vault_root}
          hint="Your local nalto-vault folder, the one with a projects/ folder inside."
          browse={pickFolder ? () => void browse('vault_root', 'folder') : undefined}
        />
        <PathField
          label="Knowledge repository"
          value={form.knowledge_repo}
          onInput={set('knowledge_repo')}
          error={errors.knowledge_repo}
          hint="Optional. Leave empty to use the copy inside your vault."
          browse={pickFolder ? () => void browse('knowledge_repo', 'folder') : undefined}
        />
        <TextField
          label="Your name"
          value={form.display_name}
          onInput={set('display_name')}
          error={errors.display_name}
          hint="Written next to every approval you make."
        />
        <ErrorNotice error={failure} title="The settings were not saved" />
        {saved && !ready && (
          <Notice tone="warn" title="Saved, but a check still fails">
            <p>Look at the checks above: each says what to do next.</p>
          </Notice>
        )}
        {ready && (
          <Notice tone="ok" title={saved ? 'Saved. Everything needed is in place.' : 'Everything needed is in place.'}>
            <p>Checks marked as optional can be fixed later; the app works without them.</p>
          </Notice>
        )}
        <div class="row">
          <button type="submit" class="primary" disabled={busy}>
            {busy ? 'Saving…' : 'Save and check'}
          </button>
          {ready && (
            <button type="button" onClick={() => navigate([])}>
              Continue to your projects
            </button>
          )}
        </div>
      </form>
    </main>
  );
}

function CheckRow({ label, check, optional }: { label: string; check: Check; optional: boolean }) {
  return (
    <li class="check-row">
      <span class={`badge ${check.ok ? 'ok' : optional ? 'warn' : 'danger'}`}>
        {check.ok ? 'OK' : optional ? 'Optional' : 'Needed'}
      </span>{' '}
      <strong>{label}</strong>
      {check.resolved_value && <span class="mono muted"> {check.resolved_value}</span>}
      {!check.ok && check.error && <div class="check-error">{check.error}</div>}
      {!check.ok && check.recovery_hint && <div class="muted">{check.recovery_hint}</div>}
    </li>
  );
}

function PathField(p: {
  label: string;
  value: string;
  onInput: (v: string) => void;
  error?: string;
  hint: string;
  browse?: () => void;
}) {
  return (
    <div class="path-field row">
      <div class="spacer">
        <TextField label={p.label} value={p.value} onInput={p.onInput} error={p.error} hint={p.hint} />
      </div>
      {p.browse && (
        <button type="button" onClick={p.browse} aria-label={`Browse for ${p.label.toLowerCase()}`}>
          Browse…
        </button>
      )}
    </div>
  );
}
