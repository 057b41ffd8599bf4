import type { ProjectDetail } from '../api/projects';

interface Props {
  project: ProjectDetail;
  /** The stage whose panel is shown. */
  viewed: string;
  onView: (stageId: string) => void;
}

const kStateText = { done: 'done', current: 'current stage', pending: 'not started' } as const;

/** The workflow's stages in order, each marked done, current or pending; a click shows that stage. */
export function StageRail({ project, viewed, onView }: Props) {
  return (
    <nav class="stage-rail" aria-label="Stages">
      <ol>
        {project.workflow_stages.map(({ stage, state }, i) => (
          <li key={stage.id} class={`rail-${state}`}>
            <button
              type="button"
              aria-current={stage.id === viewed ? 'step' : undefined}
              onClick={() => onView(stage.id)}
            >
              <span class="rail-mark" aria-hidden="true">
                {state === 'done' ? '✓' : i + 1}
              </span>
              <span class="rail-name">
                {stage.name}
                {stage.gate && <span class="badge">gate</span>}
                <span class="visually-hidden">, {kStateText[state]}</span>
              </span>
            </button>
          </li>
        ))}
        {project.phase === 'closed' && (
          <li class="rail-closed">
            <span class="badge ok">Closed</span>
          </li>
        )}
      </ol>
    </nav>
  );
}
