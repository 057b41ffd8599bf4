import { useEffect, useState } from 'preact/hooks';
import { ErrorNotice, Notice, Skeleton, TextField } from '@nalto/ui';
import { getSettings, saveSettings } from '../api/setup';
import {
  askNotificationPermission,
  notificationPermission,
  notificationSettings,
  setNotificationKind,
  type NotificationKind,
} from '../notifications/store';
import { CheckList, SetupForm } from '../onboarding/SetupForm';
import { setupStatus } from '../onboarding/status';

/** The model for every run, and every setting the setup wizard saves. */
export function SettingsScreen() {
  const [model, setModel] = useState<string | null>(null);
  const [loadError, setLoadError] = useState<unknown>(null);
  const [busy, setBusy] = useState(false);
  const [saveError, setSaveError] = useState<unknown>(null);
  const [saved, setSaved] = useState<string | null>(null);
  const status = setupStatus.value;
  const [setupSaved, setSetupSaved] = useState(false);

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
      <div class="stack settings-column">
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
        <NotificationSettingsCard />
        <section class="card stack" aria-labelledby="setup-title">
          <h2 id="setup-title">Claude program, vault, knowledge repository and name</h2>
          {status ? (
            <>
              <CheckList status={status} />
              <SetupForm
                status={status}
                label="Setup settings"
                submitLabel="Save settings"
                onSaved={(s) => setSetupSaved(s !== null)}
              />
              {setupSaved && <Notice tone="ok">Settings saved. The checks above show what they found.</Notice>}
            </>
          ) : (
            <Skeleton lines={4} label="Checking your setup…" />
          )}
        </section>
      </div>
    </main>
  );
}

const kKinds: { kind: NotificationKind; label: string }[] = [
  { kind: 'prompts', label: 'When the agent waits for your permission' },
  { kind: 'gates', label: "When a gate stage's run ends, with the review's verdict" },
  { kind: 'runs', label: 'When any other run ends or fails' },
];

/** Which desktop notifications to show, and the browser's permission to show them. */
function NotificationSettingsCard() {
  const permission = notificationPermission.value;
  const settings = notificationSettings.value;
  return (
    <section class="card stack" aria-labelledby="notifications-title">
      <h2 id="notifications-title">Desktop notifications</h2>
      <p class="muted">
        A notification tells you when a project needs you while you work in another program. None is shown while this
        window shows that very project.
      </p>
      {permission === 'unsupported' && <Notice tone="warn">This browser cannot show desktop notifications.</Notice>}
      {permission === 'denied' && (
        <Notice tone="warn">
          Notifications are blocked for this page. Allow them in the browser&rsquo;s site settings to get them.
        </Notice>
      )}
      {permission === 'default' && (
        <div class="row">
          <button type="button" onClick={() => void askNotificationPermission()}>
            Allow notifications
          </button>
          <span class="muted">Your browser asks once whether this page may show them.</span>
        </div>
      )}
      {permission === 'granted' && <Notice tone="ok">Notifications are allowed for this page.</Notice>}
      <fieldset class="stack">
        <legend>Notify me</legend>
        {kKinds.map(({ kind, label }) => (
          <label key={kind} class="row">
            <input
              type="checkbox"
              checked={settings[kind]}
              onChange={(e) => setNotificationKind(kind, (e.currentTarget as HTMLInputElement).checked)}
            />
            {label}
          </label>
        ))}
      </fieldset>
    </section>
  );
}
