import { useEffect, useState } from 'preact/hooks';
import { EmptyState, ErrorNotice, Skeleton, href } from '@nalto/ui';
import { getProjectUsage, type ProjectUsage } from '../../api/usage';
import { FigureCells, FigureHeads } from '../../usage/figures';
import type { ProjectTabProps } from './types';

/** What this project's runs cost and took, by stage and in all. */
export function UsageTab({ slug }: ProjectTabProps) {
  const [usage, setUsage] = useState<ProjectUsage | null>(null);
  const [error, setError] = useState<unknown>(null);
  useEffect(() => {
    const ctl = new AbortController();
    getProjectUsage(slug, ctl.signal).then(setUsage, (e) => (e as Error)?.name !== 'AbortError' && setError(e));
    return () => ctl.abort();
  }, [slug]);

  if (error) return <ErrorNotice error={error} title="The usage could not be read" />;
  if (!usage) return <Skeleton lines={3} label="Adding up the runs…" />;
  if (usage.stages.length === 0) return <EmptyState>No run of this project yet.</EmptyState>;
  return (
    <div class="stack">
      <p class="muted">
        As the agent reported at the end of each run; runs that were stopped or ended without a result are counted
        apart. <a href={href(['usage'])}>Usage of all projects</a>
      </p>
      <table class="list usage">
        <caption class="visually-hidden">Usage by stage</caption>
        <thead>
          <tr>
            <th scope="col">Stage</th>
            <FigureHeads />
          </tr>
        </thead>
        <tbody>
          {usage.stages.map((s) => (
            <tr key={s.stage_id}>
              <th scope="row">{s.stage_name ?? s.stage_id}</th>
              <FigureCells f={s} />
            </tr>
          ))}
        </tbody>
        <tfoot>
          <tr>
            <th scope="row">This project</th>
            <FigureCells f={usage.totals} />
          </tr>
        </tfoot>
      </table>
    </div>
  );
}
