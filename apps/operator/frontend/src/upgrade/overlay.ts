// The project's overlay file (workflow.overrides.md) read for display: the
// service lists only which stages are overridden, the file says with what.

export const kOverlayFile = 'workflow.overrides.md';

export type StagePatch = Record<string, unknown>;

export interface Overlay {
  overrideVersion: string | null;
  stages: Record<string, StagePatch>;
}

/** The YAML between the opening and closing `---` lines, or null when the text has no front matter. */
export function frontMatter(text: string): string | null {
  const lines = text.replace(/\r\n?/g, '\n').split('\n');
  if (!/^-{3,}\s*$/.test(lines[0] ?? '')) return null;
  const end = lines.findIndex((l, i) => i > 0 && /^-{3,}\s*$/.test(l));
  return end < 0 ? null : lines.slice(1, end).join('\n');
}

/** Reads the overlay; entries that are not mappings are left out, as the service leaves them out. */
export async function parseOverlay(text: string): Promise<Overlay> {
  const yaml = frontMatter(text);
  if (yaml === null) return { overrideVersion: null, stages: {} };
  const { parse } = await import('yaml');
  const data: unknown = parse(yaml);
  const root = data !== null && typeof data === 'object' && !Array.isArray(data) ? (data as Record<string, unknown>) : {};
  const stages: Record<string, StagePatch> = {};
  const raw = root.stages;
  if (raw !== null && typeof raw === 'object' && !Array.isArray(raw)) {
    for (const [id, patch] of Object.entries(raw as Record<string, unknown>)) {
      if (patch !== null && typeof patch === 'object' && !Array.isArray(patch)) stages[id] = patch as StagePatch;
    }
  }
  const v = root.override_version;
  return { overrideVersion: typeof v === 'string' ? v : null, stages };
}

/** "<id>@v<N>" split into its parts; null for a draft or legacy reference. */
export function versionPin(ref: string | null | undefined): { workflowId: string; version: string } | null {
  const m = /^(.+)@(v\d+)$/.exec(ref ?? '');
  return m ? { workflowId: m[1], version: m[2] } : null;
}

/**
 * The versions named by the service's refusal of a project whose overlay is
 * bound to another version than its pin ("…: override_version='v1' !=
 * pinned_version='v2'"); null for any other message. A missing binding reads
 * as found "None".
 */
export function overlayMismatch(message: string): { found: string; pinned: string } | null {
  const m = /override_version=(?:'([^']*)'|(None)) != pinned_version='([^']*)'\s*$/.exec(message);
  return m ? { found: m[1] ?? m[2], pinned: m[3] } : null;
}
