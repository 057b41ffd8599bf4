// The service has no health endpoint of its own: it is up when it answers
// at all. The onboarding status, which needs no configuration, also tells
// whether the operator has been set up.
const health = document.getElementById('health');
fetch('/api/onboarding/status')
  .then((r) => (r.ok ? r.json() : {http_status: r.status}))
  .then((body) => {
    if (body.http_status !== undefined) {
      health.textContent = 'ok (onboarding status: HTTP ' + body.http_status + ')';
    } else {
      health.textContent = body.configured ? 'ok' : 'ok (not configured yet)';
    }
    health.className = 'badge ok';
  })
  .catch((e) => {
    health.textContent = 'unreachable (' + e.message + ')';
    health.className = 'badge bad';
  });

// The native choosers, through the window's bridge: each answers a path,
// or null when the user cancels.
const picked = document.getElementById('picked');
async function pick(operation) {
  if (!(window.nalto && window.nalto.api && window.nalto.api[operation])) {
    picked.textContent = 'No native chooser: this page is not shown in the operator window.';
    return;
  }
  try {
    const path = await window.nalto.api[operation]();
    picked.textContent = operation + ': ' + (path === null ? 'null (cancelled)' : path);
  } catch (e) {
    picked.textContent = operation + ' failed: ' + e;
  }
}
document.getElementById('pick-folder').addEventListener('click', () => pick('pick_folder'));
document.getElementById('pick-file').addEventListener('click', () => pick('pick_file'));
