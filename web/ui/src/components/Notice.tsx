import type { ComponentChildren } from 'preact';
import { describeError, FieldErrors } from '../api/http';

type Tone = 'info' | 'ok' | 'warn' | 'error';

export function Notice({ tone = 'info', title, children }: { tone?: Tone; title?: string; children?: ComponentChildren }) {
  return (
    <div class={`notice ${tone}`} role={tone === 'error' ? 'alert' : 'status'}>
      {title && <div class="notice-title">{title}</div>}
      {children}
    </div>
  );
}

/** A failed request, in words; field faults are listed when no field shows them. */
export function ErrorNotice({ error, title = 'That did not work' }: { error: unknown; title?: string }) {
  if (!error) return null;
  const faults = error instanceof FieldErrors ? error.faults : null;
  return (
    <Notice tone="error" title={title}>
      {faults ? (
        <ul>
          {faults.map((f, i) => (
            <li key={i}>{f.field ? `${f.field}: ${f.message}` : f.message}</li>
          ))}
        </ul>
      ) : (
        <p>{describeError(error)}</p>
      )}
    </Notice>
  );
}

export function EmptyState({ children }: { children: ComponentChildren }) {
  return <div class="empty">{children}</div>;
}

/** Placeholder rows with the shape of what is loading, so nothing jumps when it arrives. */
export function Skeleton({ lines = 3, label = 'Loading…' }: { lines?: number; label?: string }) {
  return (
    <div class="stack" role="status" aria-live="polite">
      <span class="visually-hidden">{label}</span>
      {Array.from({ length: lines }, (_, i) => (
        <div key={i} class="skeleton" style={{ width: `${90 - i * 12}%` }} />
      ))}
    </div>
  );
}
