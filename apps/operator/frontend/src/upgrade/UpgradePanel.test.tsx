import { cleanup, fireEvent, render, screen, within } from '@testing-library/preact';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { ProjectDetail } from '../api/projects';
import { UpgradePanel } from './UpgradePanel';

const stage = (prompt: string) => ({
  id: 'stg::02-review',
  name: 'Review',
  goal: 'A review',
  prompt,
  operator_inputs: [],
  artifact_inputs: [],
  artifact_outputs: [],
  gate: false,
});

const project = { slug: 'acme', workflow_ref: 'intake@v1', workflow_stages: [] } as unknown as ProjectDetail;

const json = (status: number, body: unknown) =>
  new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });

/** The operator's answers, the version contents route answering `versionAnswer` for v1 and v2. */
function serve(versionAnswer: (version: string) => Response) {
  vi.stubGlobal(
    'fetch',
    vi.fn(async (input: RequestInfo | URL) => {
      const url = new URL(String(input), 'http://localhost');
      if (url.pathname === '/api/workflows/intake/versions') return json(200, { versions: [{ version: 'v1' }, { version: 'v2' }] });
      if (url.pathname === '/api/projects/acme/workflow/upgrade-preview')
        return json(200, {
          from_version: 'v1',
          to_version: 'v2',
          stages_changed: [{ stage_id: 'stg::02-review', change: 'modified', field_changes: ['prompt'] }],
          overlay_conflicts: [],
        });
      const m = /^\/api\/workflows\/intake\/versions\/(v\d+)$/.exec(url.pathname);
      if (m) return versionAnswer(m[1]);
      return json(404, { detail: 'Not Found' });
    }),
  );
}

const published = (v: string) =>
  json(200, { id: 'intake', name: 'Client intake', stages: [stage(v === 'v1' ? 'Review the intake.' : 'Review it twice.')] });

afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

async function preview(promptOverrides?: string[]) {
  render(
    <UpgradePanel slug="acme" project={project} workflowId="intake" version="v1" promptOverrides={promptOverrides} reload={() => {}} />,
  );
  fireEvent.click(await screen.findByRole('button', { name: 'Preview upgrade' }));
  return screen.findByRole('region', { name: 'Changes from v1 to v2' });
}

describe('UpgradePanel prompt changes', () => {
  it.each([
    { overridden: [], note: false },
    { overridden: ['stg::02-review'], note: true },
  ])('shows the words of the published prompts that changed (project overrides $overridden)', async ({ overridden, note }) => {
    serve(published);
    const changes = await preview(overridden);
    const diff = await within(changes).findByRole('group', { name: 'Prompt of Review, v1 to v2' });
    expect([...diff.querySelectorAll('del')].map((d) => d.textContent)).toEqual(['[removed: the intake]']);
    expect([...diff.querySelectorAll('ins')].map((d) => d.textContent)).toEqual(['[added: it twice]']);
    expect(within(changes).getByRole('table', { name: 'Stages of v1 and v2' }).textContent).not.toContain('stg::');
    expect(within(changes).queryByText(/cannot be shown here/)).toBeNull();
    expect(within(changes).queryByText(/runs its own prompt/) !== null).toBe(note);
  });

  it.each([
    { answer: json(404, { detail: 'Not Found' }), says: /cannot be read through this app's service/ },
    { answer: json(500, { detail: 'The vault is not readable' }), says: /could not be read \(The vault is not readable\)/ },
  ])('says why the texts are missing when the versions are not shared ($says)', async ({ answer, says }) => {
    serve(() => answer.clone());
    const changes = await preview();
    expect(within(changes).getByText(says)).toBeTruthy();
    expect(within(changes).queryByRole('table', { name: /Prompt changes/ })).toBeNull();
    expect(within(changes).queryByRole('group', { name: /Prompt of/ })).toBeNull();
  });
});
