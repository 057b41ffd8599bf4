// GET /api/health answers {"status": "ok"} whenever the service runs.
const health = document.getElementById('health');
fetch('/api/health')
  .then((r) => (r.ok ? r.json() : Promise.reject(new Error('HTTP ' + r.status))))
  .then((body) => {
    health.textContent = body.status;
    health.className = 'badge ' + (body.status === 'ok' ? 'ok' : 'bad');
  })
  .catch((e) => {
    health.textContent = 'unreachable (' + e.message + ')';
    health.className = 'badge bad';
  });
