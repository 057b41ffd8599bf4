// An audit-log row as the activity list shows it. The service answers each
// line of events.md as its stamp and the rest ("from → to · approver ·
// summary"); the stage engine marks gate overrides and reverts by a prefix
// of the summary.

export type EventKind = 'approval' | 'override' | 'revert' | 'system';

export interface ActivityRow {
  stamp: string;
  from: string | null;
  to: string;
  actor: string;
  kind: EventKind;
  /** The summary without its marker prefix. */
  text: string;
}

const kOverride = 'OVERRIDE-GATE: ';
const kReverted = 'REVERTED: ';

export function parseEvent(stamp: string, summary: string): ActivityRow {
  const parts = summary.split(' · ');
  const transition = parts[0] ?? '';
  const actor = parts[1] ?? '';
  let text = parts.slice(2).join(' · ');
  const arrow = transition.indexOf(' → ');
  const from = arrow >= 0 ? transition.slice(0, arrow) : null;
  const to = arrow >= 0 ? transition.slice(arrow + 3) : transition;
  let kind: EventKind = actor === 'system' ? 'system' : 'approval';
  if (text.startsWith(kOverride)) {
    kind = 'override';
    text = text.slice(kOverride.length);
  } else if (text.startsWith(kReverted)) {
    kind = 'revert';
    text = text.slice(kReverted.length);
  }
  return { stamp, from, to, actor, kind, text };
}
