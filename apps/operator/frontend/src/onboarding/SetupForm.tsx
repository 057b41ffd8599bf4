import { useState } from 'preact/hooks';
import { ErrorNotice, FieldErrors, Notice, TextField, canPickFile, canPickFolder, nativeApi } from '@nalto/ui';
import { saveOnboarding, type Check, type OnboardingStatus } from '../api/setup';
import { refreshSetup } from './status';

/** "/usr/bin/claude (2.1.3 (Claude Code))" -> "/usr/bin/claude": the check shows the path with its version. */
export function stripVersion(value: string | null): string {
  if (!value) return '';
  const cut = value.indexOf(' (');
  return cut === -1 ? value : value.slice(0, cut);
}

export interface SetupFields {
  claude_binary: string;
  vault_root: string;
  knowledge_repo: string;
  display_name: string;
}

/** What the form fills in from the saved setup, else from what the checks found (the suggested clone too). */
export function initialForm(s: OnboardingStatus): SetupFields {
  const c = s.checks;
  return {
    claude_binary: s.saved?.claude_binary ?? stripVersion(c.claude.resolved_value),
    vault_root: s.saved?.vault_root ?? (c.vault.resolved_value || ''),
    knowledge_repo: s.saved?.knowledge_repo ?? (c.knowledge_repo.resolved_value || ''),
    display_name: s.saved?.display_name ?? (c.display_name.resolved_value || ''),
  };
}

/**
 * Client-side rules before saving: the service takes any text, so empty
 * paths are caught here. An empty knowledge repository passes: the copy
 * inside the vault is used then, and the check says whether there is one.
 */
export function validateSetup(f: SetupFields): Partial<Record<keyof SetupFields, string>> {
  const errors: Partial<Record<keyof SetupFields, string>> = {};
  if (f.claude_binary.trim() === '') errors.claude_binary = 'Enter where the claude program is installed.';
  if (f.vault_root.trim() === '') errors.vault_root = 'Enter your vault folder (the one that holds projects/).';
  return errors;
}

/** The saved vault folder lacks projects/ and the form still names that folder: offer to create it. */
export function offersProjectsFolder(s: OnboardingStatus, f: SetupFields): boolean {
  return s.vault_projects_missing === true && s.saved !== null && s.saved.vault_root === f.vault_root.trim();
}

export type CheckKey = keyof OnboardingStatus['checks'];

export const kCheckLabels: Record<CheckKey, string> = {
  claude: 'The claude program',
  vault: 'Your vault folder',
  knowledge_repo: 'The knowledge repository',
  display_name: 'Your name on approvals',
  obsidian: 'Obsidian',
};

/** Checks that only inform: the app works without them. */
export const kOptionalChecks: readonly CheckKey[] = ['display_name', 'obsidian'];

/** One check in plain words: what was found or what to do, and the service's own words where they help. */
export interface CheckText {
  found: string | null;
  problem: string | null;
  todo: string | null;
  /** The service's error and hint, shown folded away for whoever helps the user. */
  details: string | null;
}

export function describeCheck(key: CheckKey, check: Check, status: OnboardingStatus): CheckText {
  if (check.ok) return { found: check.resolved_value, problem: null, todo: null, details: null };
  const details = [check.error, check.recovery_hint].filter(Boolean).join(' ') || null;
  switch (key) {
    case 'knowledge_repo':
      if (check.resolved_value && status.knowledge_repo_suggested) {
        return {
          found: null,
          problem: `Not set yet. A copy was found at ${check.resolved_value}.`,
          todo: 'It is filled in below: save to use it, or choose another folder.',
          details: null,
        };
      }
      if (check.resolved_value) {
        return {
          found: null,
          problem: `The copy at ${check.resolved_value} is incomplete: its skills folder is missing or empty. This usually means a synced copy stopped updating.`,
          todo: 'Choose the folder of your own up-to-date copy below.',
          details,
        };
      }
      return {
        found: null,
        problem: 'Not found. Every stage run needs it: the prompts point the agent at its files.',
        todo: 'Choose the folder of your copy of the knowledge repository (quillstone) below, then save.',
        details,
      };
    case 'display_name':
    case 'obsidian': {
      const w = key === 'display_name'
        ? { problem: 'Not set.', todo: 'Enter your name below; approvals are signed with it.' }
        : {
            problem: 'Obsidian does not know your vault folder yet.',
            todo: 'Open the vault folder in Obsidian once ("Open folder as vault") so that links to files open there.',
          };
      return { found: null, ...w, details: null };
    }
    default:
      return { found: check.resolved_value, problem: check.error, todo: check.recovery_hint, details: null };
  }
}

/** The checks, each with its state, in the order the setup needs them. */
export function CheckList({ status }: { status: OnboardingStatus }) {
  return (
    <ul class="checks" aria-label="Setup checks">
      {(Object.keys(kCheckLabels) as CheckKey[]).map((k) => (
        <CheckRow key={k} label={kCheckLabels[k]} check={status.checks[k]} optional={kOptionalChecks.includes(k)} text={describeCheck(k, status.checks[k], status)} />
      ))}
    </ul>
  );
}

function CheckRow({ label, check, optional, text }: { label: string; check: Check; optional: boolean; text: CheckText }) {
  return (
    <li class="check-row">
      <span class={`badge ${check.ok ? 'ok' : optional ? 'warn' : 'danger'}`}>
        {check.ok ? 'OK' : optional ? 'Optional' : 'Needed'}
      </span>{' '}
      <strong>{label}</strong>
      {text.found && <span class="mono muted"> {text.found}</span>}
      {text.problem && <div class={optional ? 'check-note' : 'check-error'}>{text.problem}</div>}
      {text.todo && <div class="muted">{text.todo}</div>}
      {text.details && (
        <details class="check-details">
          <summary>Details</summary>
          <p class="muted">{text.details}</p>
        </details>
      )}
    </li>
  );
}

interface Props {
  status: OnboardingStatus;
  /** The form's name for assistive technology. */
  label: string;
  submitLabel: string;
  /** After a save and the checks that follow it. */
  onSaved?: (status: OnboardingStatus | null) => void;
}

/**
 * The claude program, vault folder, knowledge repository and name: every
 * setting the setup saves, with "Browse…" where the window offers choosers.
 * The wizard and Settings both use it.
 */
export function SetupForm({ status, label, submitLabel, onSaved }: Props) {
  const [form, setForm] = useState<SetupFields>(() => initialForm(status));
  const [errors, setErrors] = useState<Partial<Record<keyof SetupFields, string>>>({});
  const [busy, setBusy] = useState(false);
  const [failure, setFailure] = useState<unknown>(null);

  const set = (k: keyof SetupFields) => (v: string) => setForm((f) => ({ ...f, [k]: v }));

  const browse = async (k: keyof SetupFields, kind: 'file' | 'folder') => {
    const api = nativeApi();
    const picked = await (kind === 'file' ? api?.pick_file?.() : api?.pick_folder?.());
    if (picked) set(k)(picked);
  };

  const save = async (createProjectsFolder = false) => {
    const v = validateSetup(form);
    setErrors(v);
    setFailure(null);
    if (Object.keys(v).length > 0) return;
    setBusy(true);
    try {
      await saveOnboarding({
        claude_binary: form.claude_binary.trim(),
        vault_root: form.vault_root.trim(),
        display_name: form.display_name,
        knowledge_repo: form.knowledge_repo.trim() === '' ? null : form.knowledge_repo.trim(),
        ...(createProjectsFolder ? { create_projects_folder: true } : {}),
      });
      const s = await refreshSetup();
      onSaved?.(s);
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
    <form
      class="stack"
      aria-label={label}
      noValidate
      onSubmit={(e) => {
        e.preventDefault();
        void save();
      }}
    >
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
      {offersProjectsFolder(status, form) && (
        <Notice tone="warn" title="This folder has no projects folder yet">
          <p>
            A new vault (one the Workflow Builder made, for example) starts without one. The app can create it now;
            nothing else in the folder changes.
          </p>
          <div class="row">
            <button type="button" disabled={busy} onClick={() => void save(true)}>
              Create the projects folder
            </button>
          </div>
        </Notice>
      )}
      <PathField
        label="Knowledge repository"
        value={form.knowledge_repo}
        onInput={set('knowledge_repo')}
        error={errors.knowledge_repo}
        hint="The folder of your copy of the knowledge repository (quillstone). Stage runs need it. Leave empty only if your vault holds a copy."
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
      <div class="row">
        <button type="submit" class="primary" disabled={busy}>
          {busy ? 'Saving…' : submitLabel}
        </button>
      </div>
    </form>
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
