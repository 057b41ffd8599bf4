import { useEffect, useMemo } from 'preact/hooks';
import { EmptyState, ErrorNotice, Skeleton, href } from '@nalto/ui';
import { kUsageCsvUrl } from '../api/usage';
import { FigureCells, FigureHeads } from './figures';
import { createUsageStore, type UsageGrouping } from './store';

const kGroupings: { id: UsageGrouping; label: string; head: string }[] = [
  { id: 'month', label: 'Month', head: 'Month' },
  { id: 'workflow', label: 'Workflow', head: 'Workflow' },
  { id: 'project', label: 'Project', head: 'Project' },
];

/** What the runs of every project cost and took, by month, workflow or project, with a CSV download. */
export function UsageScreen() {
  const store = useMemo(() => createUsageStore(), []);
  useEffect(() => {
    const ctl = new AbortController();
    void store.load(ctl.signal);
    return () => ctl.abort();
  }, [store]);
  const usage = store.usage.value;
  const by = store.by.value;
  const head = kGroupings.find((g) => g.id === by)!.head;

  return (
    <main class="screen stack" aria-labelledby="usage-title">
      <div class="row">
        <h1 id="usage-title" class="spacer">
          Usage
        </h1>
        <a class="button" href={kUsageCsvUrl} download="usage.csv">
          Download as CSV
        </a>
      </div>
      <p class="muted">
        What the agent&rsquo;s runs cost and how long they took, as the agent reported at the end of each run. Runs
        that were stopped or ended without a result are counted apart and add nothing to the sums.
      </p>
      <ErrorNotice error={store.error.value} title="The usage could not be read" />
      {!usage && !store.error.value && <Skeleton lines={4} label="Adding up the runs…" />}
      {usage && usage.rows.length === 0 && (
        <EmptyState>
          No run yet. When you run a stage of a project, its cost and time show here.{' '}
          <a href={href([])}>Open the projects</a>
        </EmptyState>
      )}
      {usage && usage.rows.length > 0 && (
        <>
          <fieldset class="row segmented">
            <legend>Group by</legend>
            {kGroupings.map((g) => (
              <label key={g.id}>
                <input
                  type="radio"
                  name="usage-group"
                  value={g.id}
                  checked={by === g.id}
                  onChange={() => (store.by.value = g.id)}
                />{' '}
                {g.label}
              </label>
            ))}
          </fieldset>
          <table class="list usage">
            <caption class="visually-hidden">Usage by {head.toLowerCase()}</caption>
            <thead>
              <tr>
                <th scope="col">{head}</th>
                <FigureHeads />
              </tr>
            </thead>
            <tbody>
              {store.groups.value.map((g) => (
                <tr key={g.key}>
                  <th scope="row">
                    {by === 'project' ? (
                      <a href={href(['projects', g.key])}>{g.label || g.key}</a>
                    ) : (
                      g.key || '(no workflow)'
                    )}
                  </th>
                  <FigureCells f={g} />
                </tr>
              ))}
            </tbody>
            <tfoot>
              <tr>
                <th scope="row">All</th>
                <FigureCells f={usage.totals} />
              </tr>
            </tfoot>
          </table>
        </>
      )}
    </main>
  );
}
