import { useEffect, useState } from 'preact/hooks';
import { ErrorNotice, Notice, Skeleton, TextField, href } from '@nalto/ui';
import { getSettings, saveSettings } from '../api/setup';
import { setupStatus } from '../onboarding/status';

/** The model for every run, and the way back to the setup wizard. */
export function SettingsScreen() {
  const [model, setModel] = useState<string | null>(null);
  const [loadError, setLoadError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const [saveError, setSaveError] = useState<unknown>(null);
  const [saved, setSaved] = useState<string | null>(null);
  const saved0 = setupStatus.value?.saved;

  useEffect(() => {
    const ctl = new AbortController();
    getSettings(ctl.signal)
      .then((s) => setModel(s.model ?? ''))
      .catch((e) => !ctl.signal.aborted && setLoadError(e));
    return () => ctl.abort();
  }, []);

  const save = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    setSaveError(null);
    setSaved(null);
    try {
      await saveSettings({ model: model?.trim() ? model.trim() : null });
      const s = await getSettings();
      setModel(s.model ?? '');
      setSaved(s.model ? `Runs now use the model ${s.model}.` : "Runs now use the claude program's default model.");
    } catch (err) {
      setSaveError(err);
    } finally {
      setBusy(false);
    }
  };

  return (
    <main class="screen">
      <div class="screen-header">
        <h1>Settings</h1>
      </div>
      <div class="stack" style={{ maxWidth: '720px' }}>
        <form class="card stack" onSubmit={save} aria-label="Model">
          <h2>Model</h2>
          {loadError ? (
            <ErrorNotice error={loadError} title="The settings could not be read" />
          ) : model === null ? (
            <Skeleton lines={2} />
          ) : (
            <>
              <TextField
                label="Model"
                value={model}
                onInput={setModel}
                placeholder="The claude program's default"
                hint="The model name passed to the claude program on every run. Leave empty for its default."
              />
              <ErrorNotice error={saveError} title="The model was not saved" />
              {saved && <Notice tone="ok">{saved}</Notice>}
              <div class="row">
                <button type="submit" class="primary" disabled={busy}>
                  {busy ? 'Saving…' : 'Save model'}
                </button>
              </div>
            </>
          )}
        </form>
        <section class="card stack" aria-labelledby="setup-title">
          <h2 id="setup-title">Claude program, vault and name</h2>
          {saved0 && (
            <dl class="facts">
              <dt>Claude program</dt>
              <dd class="mono">{saved0.claude_binary}</dd>
              <dt>Vault folder</dt>
              <dd class="mono">{saved0.vault_root}</dd>
              <dt>Your name</dt>
              <dd>{saved0.display_name}</dd>
            </dl>
          )}
          <p>
            <a class="button" href={href(['onboarding'])}>
              Change the setup
            </a>
          </p>
        </section>
      </div>
    </main>
  );
}
