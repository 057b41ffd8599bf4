// The version viewer both apps use: one published version opened (its
// stages with their goals and prompts, and its date), or any two compared
// (stages added, removed and changed, and the words that changed in goals
// and prompts). Internal stage ids are never shown.
import type { ComponentChildren } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { ErrorNotice, Skeleton } from '../components/Notice';
import { formatDateTime, plural } from '../format';
import { compareVersions, kStageFieldWords, wordDiff, type StageChange, type VersionRecord, type VersionStageRecord } from './compare';

/** The number of a version name ("v12" -> 12), for ordering. */
export const versionNumber = (v: string) => Number(v.replace(/^v/, '')) || 0;

/** `after`'s words against `before`'s: removed words struck through, added words marked. */
export function WordDiff({ before, after, label }: { before: string; after: string; label: string }) {
  const parts = useMemo(() => wordDiff(before, after), [before, after]);
  return (
    // Focusable: a long prompt scrolls inside its box, from the keyboard too.
    <div class="word-diff" role="group" aria-label={label} tabIndex={0}>
      {parts.map((p, i) =>
        p.kind === 'same' ? (
          <span key={i}>{p.text}</span>
        ) : p.kind === 'removed' ? (
          <del key={i}>
            <span class="visually-hidden">[removed: </span>
            {p.text}
            <span class="visually-hidden">]</span>
          </del>
        ) : (
          <ins key={i}>
            <span class="visually-hidden">[added: </span>
            {p.text}
            <span class="visually-hidden">]</span>
          </ins>
        ),
      )}
    </div>
  );
}

function inputLabels(stage: VersionStageRecord): string[] {
  return (stage.operator_inputs as readonly { key?: string; label?: string }[]).map((i) => i.label || i.key || '');
}

function StageFacts({ stage }: { stage: VersionStageRecord }) {
  const inputs = inputLabels(stage);
  return (
    <dl class="facts">
      <dt>Goal</dt>
      <dd>{stage.goal || <span class="muted">none</span>}</dd>
      <dt>Operator inputs</dt>
      <dd>{inputs.length ? inputs.join(', ') : <span class="muted">none</span>}</dd>
      <dt>Reads</dt>
      <dd>{stage.artifact_inputs.length ? stage.artifact_inputs.join(', ') : <span class="muted">nothing</span>}</dd>
      <dt>Writes</dt>
      <dd>{stage.artifact_outputs.length ? stage.artifact_outputs.join(', ') : <span class="muted">nothing</span>}</dd>
    </dl>
  );
}

/** One version as it was published: each stage with its goal, inputs, files and prompt. */
export function VersionView({ label, version }: { label: string; version: VersionRecord }) {
  return (
    <div class="stack version-view">
      <p class="muted">
        {version.name}
        {version.updated && <> · content from {formatDateTime(version.updated)}</>} · {plural(version.stages.length, 'stage')}
      </p>
      <ol class="version-stages">
        {version.stages.map((s, i) => (
          <li key={i}>
            <section class="card stack" aria-label={`${label}, stage ${i + 1}: ${s.name}`}>
              <h4>
                {i + 1}. {s.name} {s.gate && <span class="badge warn">Gate</span>}
              </h4>
              <StageFacts stage={s} />
              {s.prompt !== undefined && (
                <details>
                  <summary>Prompt</summary>
                  <pre class="prompt-text" tabIndex={0}>{s.prompt || '(empty)'}</pre>
                </details>
              )}
            </section>
          </li>
        ))}
      </ol>
    </div>
  );
}

const kChangeWords: Record<StageChange['kind'], string> = {
  added: 'Added',
  removed: 'Removed',
  changed: 'Changed',
  same: 'Unchanged',
};
const kChangeTone: Record<StageChange['kind'], string> = { added: 'ok', removed: 'danger', changed: 'warn', same: '' };

function changeName(c: StageChange): string {
  if (c.kind === 'added') return c.after.name;
  if (c.kind === 'removed') return c.before.name;
  return c.after.name === c.before.name ? c.after.name : `${c.after.name} (was ${c.before.name})`;
}

interface CompareProps {
  before: VersionRecord;
  after: VersionRecord;
  beforeLabel: string;
  afterLabel: string;
  /** Said under a changed stage (a project's own override of it, for instance); keyed by the stage's id in `after`. */
  note?: (stage: VersionStageRecord) => ComponentChildren;
}

/** What changed from `before` to `after`: the stage list, then the words of each changed goal and prompt. */
export function VersionCompare({ before, after, beforeLabel, afterLabel, note }: CompareProps) {
  const changes = useMemo(() => compareVersions(before, after), [before, after]);
  const count = (k: StageChange['kind']) => changes.filter((c) => c.kind === k).length;
  const summary = [
    count('changed') && `${plural(count('changed'), 'stage')} changed`,
    count('added') && `${count('added')} added`,
    count('removed') && `${count('removed')} removed`,
  ].filter(Boolean);
  const changed = changes.filter((c): c is Extract<StageChange, { kind: 'changed' }> => c.kind === 'changed');
  return (
    <div class="stack version-compare">
      <p>
        {summary.length ? summary.join(', ') + '.' : `The stages of ${beforeLabel} and ${afterLabel} are the same.`}
        {before.name !== after.name && ` The workflow's name changed from “${before.name}” to “${after.name}”.`}
      </p>
      <table class="list" aria-label={`Stages of ${beforeLabel} and ${afterLabel}`}>
        <thead>
          <tr>
            <th scope="col">Stage in {afterLabel}</th>
            <th scope="col">Change from {beforeLabel}</th>
          </tr>
        </thead>
        <tbody>
          {changes.map((c, i) => (
            <tr key={i} class={`change-${c.kind}`}>
              <td>
                {c.kind === 'removed' ? <span class="muted">(was stage {c.position}) </span> : `${c.position}. `}
                {changeName(c)}
              </td>
              <td>
                <span class={`badge ${kChangeTone[c.kind]}`}>{kChangeWords[c.kind]}</span>
                {c.kind === 'changed' && <> {c.fields.map((f) => kStageFieldWords[f]).join(', ')}</>}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      {changed.map((c, i) => (
        <section key={i} class="card stack" aria-label={`Changes to ${c.after.name}`}>
          <h4>
            {c.position}. {changeName(c)}
          </h4>
          {c.fields.includes('goal') && (
            <div class="stack">
              <h5>Goal</h5>
              <WordDiff label={`Goal of ${c.after.name}, ${beforeLabel} to ${afterLabel}`} before={c.before.goal} after={c.after.goal} />
            </div>
          )}
          {c.fields.includes('prompt') && (
            <div class="stack">
              <h5>Prompt</h5>
              <WordDiff
                label={`Prompt of ${c.after.name}, ${beforeLabel} to ${afterLabel}`}
                before={c.before.prompt ?? ''}
                after={c.after.prompt ?? ''}
              />
            </div>
          )}
          {c.fields.filter((f) => f !== 'goal' && f !== 'prompt' && f !== 'name').length > 0 && (
            <p class="muted">
              Also changed:{' '}
              {c.fields
                .filter((f) => f !== 'goal' && f !== 'prompt' && f !== 'name')
                .map((f) => kStageFieldWords[f])
                .join(', ')}
              .
            </p>
          )}
          {note?.(c.after)}
        </section>
      ))}
    </div>
  );
}

export type LoadVersion = (version: string, signal: AbortSignal) => Promise<VersionRecord | null>;

interface BrowserProps {
  /** The published versions, oldest first. */
  versions: readonly string[];
  /** The version opened; null when the viewer is closed. */
  open: string | null;
  /** The version it is compared with, or null to show it alone. */
  compareWith: string | null;
  onChange: (open: string | null, compareWith: string | null) => void;
  load: LoadVersion;
}

/** A version opened, with a choice of another to compare it with. */
export function VersionBrowser({ versions, open, compareWith, onChange, load }: BrowserProps) {
  const [records, setRecords] = useState<Record<string, VersionRecord | null>>({});
  const [error, setError] = useState<unknown>(null);
  const heading = useRef<HTMLHeadingElement>(null);
  const wanted = [open, compareWith].filter((v): v is string => v !== null);
  const wantedKey = wanted.join(' ');

  useEffect(() => {
    const missing = wanted.filter((v) => !(v in records));
    if (missing.length === 0) return;
    const ctl = new AbortController();
    setError(null);
    Promise.all(missing.map((v) => load(v, ctl.signal).then((r) => [v, r] as const))).then(
      (got) => setRecords((rs) => ({ ...rs, ...Object.fromEntries(got) })),
      (e) => (e as Error)?.name !== 'AbortError' && setError(e),
    );
    return () => ctl.abort();
  }, [wantedKey]);

  useEffect(() => {
    if (open) heading.current?.focus();
  }, [open]);

  if (open === null) return null;
  const [older, newer] =
    compareWith === null ? [null, open] : versionNumber(compareWith) < versionNumber(open) ? [compareWith, open] : [open, compareWith];
  const title = older ? `Changes from ${older} to ${newer}` : `Version ${open}`;
  const ready = wanted.every((v) => v in records);
  const unavailable = wanted.find((v) => records[v] === null);

  return (
    <section class="card stack version-browser" aria-labelledby="version-browser-title">
      <div class="row">
        <h3 id="version-browser-title" ref={heading} tabIndex={-1}>
          {title}
        </h3>
        <span class="spacer" />
        <label class="row nowrap" for="version-compare-with">
          Compare {open} with
        </label>
        <select
          id="version-compare-with"
          style={{ width: 'auto' }}
          value={compareWith ?? ''}
          onChange={(e) => {
            const v = (e.currentTarget as HTMLSelectElement).value;
            onChange(open, v === '' ? null : v);
          }}
        >
          <option value="">Nothing: show {open} alone</option>
          {versions
            .filter((v) => v !== open)
            .map((v) => (
              <option key={v} value={v}>
                {v} ({versionNumber(v) < versionNumber(open) ? 'older' : 'newer'})
              </option>
            ))}
        </select>
        <button type="button" onClick={() => onChange(null, null)}>
          Close
        </button>
      </div>
      {error ? (
        <ErrorNotice error={error} title="The version could not be read" />
      ) : !ready ? (
        <Skeleton lines={4} label={`Reading ${wanted.join(' and ')}…`} />
      ) : unavailable ? (
        <p class="muted">The content of {unavailable} cannot be read through this app's service.</p>
      ) : older ? (
        <VersionCompare before={records[older]!} after={records[newer]!} beforeLabel={older} afterLabel={newer} />
      ) : (
        <VersionView label={open} version={records[open]!} />
      )}
    </section>
  );
}
