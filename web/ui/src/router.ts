// Routes live in the URL hash ("#/workflows/acme"), so a reload in the window
// lands on the same screen and the services only ever serve files.
import { signal } from '@preact/signals';

function current(): string[] {
  const raw = location.hash.replace(/^#\/?/, '');
  return raw === '' ? [] : raw.split('/').map((s) => decodeURIComponent(s));
}

/** The current route as decoded path segments: "#/workflows/a%20b" -> ["workflows", "a b"]. */
export const route = signal<string[]>(typeof location === 'undefined' ? [] : current());

if (typeof window !== 'undefined') {
  window.addEventListener('hashchange', () => {
    route.value = current();
  });
}

/** The hash for a route, each segment encoded: href(['workflows', id]). */
export function href(segments: (string | number)[]): string {
  return '#/' + segments.map((s) => encodeURIComponent(String(s))).join('/');
}

export function navigate(segments: (string | number)[], opts: { replace?: boolean } = {}): void {
  const h = href(segments);
  if (opts.replace) {
    history.replaceState(null, '', h);
    route.value = current();
  } else {
    location.hash = h;
  }
}
