// Notifications of runs this page does not follow itself: a run started from
// another window, or by another operator on the same vault, and a request of
// such a run waiting in that other operator. The change feed says when a
// project's run files changed; the page then asks the service how the
// project's runs stand and tells what is new since it last asked. The page's
// own streams (its run, the permission stream) go through here too, so that
// an event seen both ways is told once: by run (project, stage, number of the
// run in the stage's history) and kind, and by prompt id.
import { getVerdict } from '../api/projects';
import { getAttention, type ProjectAttention } from '../api/permissions';
import type { ChangeEvent } from '@nalto/ui';
import { notifyOnce } from './store';

/** Something to tell, found by comparing two answers of the attention endpoint. */
export type AttentionNews =
  | { kind: 'run'; key: string; stageId: string; stageName: string; gate: boolean; outcome: 'finished' | 'failed' }
  | { kind: 'prompt'; key: string; promptId: string; stageName: string; tool: string };

/** Runs per stage, as last seen. */
export type SeenRuns = Record<string, number>;

/**
 * What `now` tells that `seen` did not know: the last run of each stage that
 * has more runs than before, and the prompts waiting in other services. With
 * nothing seen yet, a run counts as new when its history changed at or after
 * `sinceMs` (the page's start): older runs were over before the page could
 * have told them.
 */
export function attentionNews(seen: SeenRuns | undefined, now: ProjectAttention, sinceMs: number): AttentionNews[] {
  const news: AttentionNews[] = [];
  for (const s of now.stages) {
    if (s.runs === 0 || s.last === null) continue;
    const isNew = seen ? s.runs > (seen[s.stage_id] ?? 0) : s.ended_at_ms !== null && s.ended_at_ms >= sinceMs;
    if (!isNew) continue;
    news.push({
      kind: 'run',
      key: `run:${now.slug}:${s.stage_id}:${s.runs}`,
      stageId: s.stage_id,
      stageName: s.stage_name ?? s.stage_id.replace(/^stg::/, ''),
      gate: s.gate,
      outcome: s.last === 'finished' ? 'finished' : 'failed',
    });
  }
  for (const p of now.waiting) {
    // A prompt of this service comes through its permission stream, with the dialog.
    if (p.here) continue;
    const stage = now.stages.find((s) => s.stage_id === p.stage_id);
    news.push({
      kind: 'prompt',
      key: `prompt:${p.prompt_id}`,
      promptId: p.prompt_id,
      stageName: p.stage_name ?? stage?.stage_name ?? (p.stage_id ?? '').replace(/^stg::/, ''),
      tool: p.tool,
    });
  }
  return news;
}

export function seenRunsOf(a: ProjectAttention): SeenRuns {
  return Object.fromEntries(a.stages.map((s) => [s.stage_id, s.runs]));
}

const startedAt = Date.now();
const seen = new Map<string, SeenRuns>();
const inFlight = new Map<string, Promise<void>>();
const again = new Set<string>();

async function tell(a: ProjectAttention, n: AttentionNews): Promise<void> {
  const where = `${a.client ?? a.slug} \u00b7 ${n.stageName}`;
  const target = ['projects', a.slug, 'stage'];
  if (n.kind === 'prompt') {
    notifyOnce(n.key, 'prompts', a.slug, `${where} asks to use ${n.tool}`, 'The run is paused until you answer in the window that started it.', target);
    return;
  }
  if (n.gate && n.outcome === 'finished') {
    let verdict = 'the review has no verdict yet';
    try {
      const v = await getVerdict(a.slug);
      if (v.verdict === 'ready') verdict = 'the review says ready';
      else if (v.verdict === 'blocked') verdict = 'the review says blocked';
    } catch {
      /* told without the verdict */
    }
    notifyOnce(n.key, 'gates', a.slug, `${where}: the run finished`, `Gate stage: ${verdict}.`, target);
    return;
  }
  const failed = n.outcome === 'failed';
  notifyOnce(
    n.key,
    'runs',
    a.slug,
    failed ? `${where}: the run failed` : `${where}: the run finished`,
    failed ? 'Open the stage to see what happened.' : 'Open the stage to read the result and approve it.',
    target,
  );
}

/**
 * Asks how the project's runs stand and tells what is new. One question per
 * project at a time; a call meanwhile asks once more after it.
 */
export function checkProject(slug: string): Promise<void> {
  const running = inFlight.get(slug);
  if (running) {
    again.add(slug);
    return running;
  }
  const job = (async () => {
    do {
      again.delete(slug);
      try {
        const a = await getAttention(slug);
        const news = attentionNews(seen.get(slug), a, startedAt);
        seen.set(slug, seenRunsOf(a));
        for (const n of news) await tell(a, n);
      } catch {
        /* the project went, or the service is away: the next change asks again */
      }
    } while (again.has(slug));
  })().finally(() => inFlight.delete(slug));
  inFlight.set(slug, job);
  return job;
}

/** The feed's events that may mean a run started, asked or ended. */
export function onChange(e: ChangeEvent): void {
  if (e.type === 'resync') {
    for (const slug of seen.keys()) void checkProject(slug);
    return;
  }
  if (e.type === 'change' && e.scope === 'project' && e.id && (e.part === 'history' || e.part === 'any')) void checkProject(e.id);
}
