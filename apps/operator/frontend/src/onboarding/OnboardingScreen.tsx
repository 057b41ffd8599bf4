import { useEffect, useState } from 'preact/hooks';
import { Notice, navigate, route } from '@nalto/ui';
import { CheckList, SetupForm } from './SetupForm';
import { needsSetup, refreshSetup, setupStatus } from './status';

export { initialForm, stripVersion, validateSetup } from './SetupForm';

/**
 * The setup wizard: the checks, then the settings, save and check again.
 * It holds the user until the claude program, the vault and the knowledge
 * repository are found: a stage run needs all three.
 */
export function OnboardingScreen() {
  const status = setupStatus.value!;
  const [saved, setSaved] = useState(false);
  const [checking, setChecking] = useState(false);
  const ready = !needsSetup(status);

  // Keep the wizard on screen after a save makes the setup pass, until the user continues.
  useEffect(() => {
    if (route.value[0] !== 'onboarding') navigate(['onboarding'], { replace: true });
  }, []);

  const checkAgain = async () => {
    setChecking(true);
    await refreshSetup();
    setChecking(false);
  };

  return (
    <main class="screen onboarding">
      <div class="screen-header">
        <h1>Set up Nalto-Workflow</h1>
      </div>
      <p class="muted">
        The app needs the claude program, your vault folder and the knowledge repository; your name goes on your
        approvals. Fill in what is missing, save, and the checks run again.
      </p>
      <section class="card stack" aria-labelledby="checks-title">
        <div class="row">
          <h2 id="checks-title">Checks</h2>
          <span class="spacer" />
          <button type="button" class="small" disabled={checking} onClick={() => void checkAgain()}>
            {checking ? 'Checking…' : 'Check again'}
          </button>
        </div>
        <CheckList status={status} />
      </section>
      <section class="card stack" aria-labelledby="settings-title">
        <h2 id="settings-title">Your settings</h2>
        <SetupForm status={status} label="Setup" submitLabel="Save and check" onSaved={() => setSaved(true)} />
        {saved && !ready && (
          <Notice tone="warn" title="Saved, but a check still fails">
            <p>Look at the checks above: each says what to do next.</p>
          </Notice>
        )}
        {ready && (
          <Notice tone="ok" title={saved ? 'Saved. Everything needed is in place.' : 'Everything needed is in place.'}>
            <p>Checks marked as optional can be seen to later; the app works without them.</p>
          </Notice>
        )}
        {ready && (
          <div class="row">
            <button type="button" class="primary" onClick={() => navigate([])}>
              Continue to your projects
            </button>
          </div>
        )}
      </section>
    </main>
  );
}
