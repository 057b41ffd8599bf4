import { Notice, href } from '@nalto/ui';
import { dismissNotice, setupWarnings } from './status';

/** The informational checks that failed, as notices the user can dismiss; never a stop. */
export function SetupNotices() {
  const warnings = setupWarnings.value;
  if (warnings.length === 0) return null;
  return (
    <div class="stack screen-notices">
      {warnings.map((w) => (
        <Notice key={w.key} tone="info" title={w.title}>
          <div class="row">
            <p class="spacer">
              {w.text}{' '}
              {w.key === 'display_name' && <a href={href(['settings'])}>Open Settings</a>}
            </p>
            <button type="button" class="small" onClick={() => dismissNotice(w.key)} aria-label={`Dismiss: ${w.title}`}>
              Dismiss
            </button>
          </div>
        </Notice>
      ))}
    </div>
  );
}
