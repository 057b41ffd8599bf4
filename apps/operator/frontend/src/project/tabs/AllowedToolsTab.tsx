import { useEffect, useState } from 'preact/hooks';
import { EmptyState, ErrorNotice, Notice, Skeleton } from '@nalto/ui';
import {
  listAllowRules,
  revokeAllowRule,
  trustAllowRules,
  type AllowRule,
  type AllowRules,
} from '../../api/permissions';
import type { ProjectTabProps } from './types';
import '../../files/folder.css';

/**
 * The project's "Always allow" rules: what the agent may use here without
 * asking, each revocable. The rules live in a plain file in the project
 * folder, which a person may also edit; when it cannot be read, no rule
 * applies and the tab says why. As the agent itself can write in the project
 * folder, a file changed outside the app applies only once the user has
 * looked at it here and trusted it.
 */
export function AllowedToolsTab({ slug }: ProjectTabProps) {
  const [rules, setRules] = useState<AllowRules | null>(null);
  const [loadError, setLoadError] = useState<unknown>(null);
  const [busy, setBusy] = useState<string | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [trustError, setTrustError] = useState<unknown>(null);
  const [note, setNote] = useState<string | null>(null);

  const load = async (signal?: AbortSignal) => {
    try {
      setRules(await listAllowRules(slug, signal));
      setLoadError(null);
    } catch (e) {
      if ((e as Error)?.name !== 'AbortError') setLoadError(e);
    }
  };
  useEffect(() => {
    const ctl = new AbortController();
    void load(ctl.signal);
    return () => ctl.abort();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [slug]);

  const revoke = async (rule: AllowRule) => {
    setBusy(rule.text);
    setError(null);
    setNote(null);
    try {
      await revokeAllowRule(slug, rule);
      setNote(`Revoked \u201c${rule.text}\u201d: the agent will ask again.`);
      await load();
    } catch (e) {
      setError(e);
    } finally {
      setBusy(null);
    }
  };

  const trust = async (digest: string) => {
    setBusy('trust');
    setTrustError(null);
    setNote(null);
    try {
      await trustAllowRules(slug, digest);
      setNote('Trusted: these rules answer the agent from now on.');
      await load();
    } catch (e) {
      setTrustError(e);
      await load();
    } finally {
      setBusy(null);
    }
  };

  if (loadError) return <ErrorNotice error={loadError} title="The allowed tools could not be read" />;
  if (!rules) return <Skeleton lines={2} label="Loading the allowed tools…" />;
  // The digest of a file whose rules wait for the user's trust.
  const untrusted = !rules.trusted && !rules.problem ? rules.digest : null;
  return (
    <div class="stack">
      <p class="muted">
        The agent uses these here without asking. You add one with &ldquo;Always allow in this project&rdquo; when it
        asks; they are kept in <span class="mono">{rules.file}</span> in the project folder.
      </p>
      {rules.problem && (
        <Notice tone="error" title="No tool is allowed automatically">
          {rules.problem}. Until the file is fixed or removed, every request is asked.
        </Notice>
      )}
      {untrusted && (
        <Notice tone="warn" title="The rules changed outside the app">
          <span class="mono">{rules.file}</span> was changed outside this app: by hand, by a sync from another
          computer, or by the agent itself, which can write files in the project folder. Until you trust them, none of
          the rules below applies and every request is asked. Trust them only if you meant each one.
          <div class="row">
            <button type="button" disabled={busy !== null} onClick={() => void trust(untrusted)}>
              Trust these rules
            </button>
          </div>
        </Notice>
      )}
      <ErrorNotice error={trustError} title="The rules were not trusted" />
      {note && <Notice>{note}</Notice>}
      <ErrorNotice error={error} title="The rule was not revoked" />
      {rules.rules.length === 0 && !rules.problem ? (
        <EmptyState>No tool is always allowed in this project: the agent asks for each one.</EmptyState>
      ) : (
        <ul class="stack bare" aria-label="Always allowed">
          {rules.rules.map((rule) => (
            <li key={rule.text} class="card row">
              <span class="mono spacer">{rule.text}</span>
              <button type="button" disabled={busy !== null} onClick={() => void revoke(rule)}>
                Revoke {rule.text}
              </button>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
