import { useEffect, useRef, useState } from 'preact/hooks';
import type { Stage } from '../api';
import { stageFileStem } from '../api';

interface Props {
  stages: Stage[];
  selected: number;
  onSelect: (index: number) => void;
  onMove: (from: number, to: number) => void;
  onAdd: () => void;
  /** Stages the service found faults in. */
  faulty: (index: number) => boolean;
}

/**
 * The ordered stage list. A stage moves by drag and drop, by its Move up /
 * Move down buttons, or with Alt+Arrow keys on the selected stage; focus stays
 * on the moved stage.
 */
export function StageRail({ stages, selected, onSelect, onMove, onAdd, faulty }: Props) {
  const list = useRef<HTMLOListElement>(null);
  const [dragging, setDragging] = useState<number | null>(null);
  const [over, setOver] = useState<number | null>(null);
  const focusAfterMove = useRef<number | null>(null);

  useEffect(() => {
    const i = focusAfterMove.current;
    if (i === null) return;
    focusAfterMove.current = null;
    list.current?.querySelectorAll<HTMLButtonElement>('button[data-stage]')[i]?.focus();
  });

  const move = (from: number, to: number) => {
    if (to < 0 || to >= stages.length || from === to) return;
    focusAfterMove.current = to;
    onMove(from, to);
  };

  return (
    <nav aria-label="Stages" class="stack" style={{ gap: 'var(--space-2)' }}>
      <div class="row">
        <h2 style={{ margin: 0 }}>Stages</h2>
        <span class="badge">{stages.length}</span>
        <span class="spacer" />
        <button type="button" class="small" onClick={onAdd}>
          Add stage
        </button>
      </div>
      {stages.length === 0 ? (
        <div class="empty">No stages yet. Add the first stage the agent works through.</div>
      ) : (
        <ol ref={list} class="stage-rail" aria-label="Stage order">
          {stages.map((s, i) => (
            <li
              key={s.id}
              draggable
              class={[i === selected && 'selected', dragging === i && 'dragging', over === i && dragging !== i && 'drop-target']
                .filter(Boolean)
                .join(' ')}
              onDragStart={(e) => {
                setDragging(i);
                e.dataTransfer?.setData('text/plain', String(i));
                if (e.dataTransfer) e.dataTransfer.effectAllowed = 'move';
              }}
              onDragOver={(e) => {
                e.preventDefault();
                setOver(i);
              }}
              onDragLeave={() => setOver((o) => (o === i ? null : o))}
              onDrop={(e) => {
                e.preventDefault();
                const from = Number(e.dataTransfer?.getData('text/plain') ?? dragging);
                setDragging(null);
                setOver(null);
                if (!Number.isNaN(from)) move(from, i);
              }}
              onDragEnd={() => {
                setDragging(null);
                setOver(null);
              }}
            >
              <span class="grip" aria-hidden="true">
                ⋮⋮
              </span>
              <button
                type="button"
                class="stage-pick"
                data-stage
                aria-current={i === selected ? 'true' : undefined}
                aria-keyshortcuts="Alt+ArrowUp Alt+ArrowDown"
                onClick={() => onSelect(i)}
                onKeyDown={(e) => {
                  if (!e.altKey) return;
                  if (e.key === 'ArrowUp') {
                    e.preventDefault();
                    move(i, i - 1);
                  } else if (e.key === 'ArrowDown') {
                    e.preventDefault();
                    move(i, i + 1);
                  }
                }}
              >
                <span class="stage-num">{i + 1}</span>
                <span class="stage-title">
                  {s.name.trim() || 'Untitled'}
                  <span class="mono muted stage-file">{stageFileStem(s.name, i + 1)}.md</span>
                </span>
                {s.gate && <span class="badge warn">Gate</span>}
                {faulty(i) && <span class="badge danger">Fix</span>}
              </button>
              <span class="stage-moves">
                <button type="button" class="small" aria-label={`Move ${s.name || 'stage ' + (i + 1)} up`} disabled={i === 0} onClick={() => move(i, i - 1)}>
                  ↑
                </button>
                <button
                  type="button"
                  class="small"
                  aria-label={`Move ${s.name || 'stage ' + (i + 1)} down`}
                  disabled={i === stages.length - 1}
                  onClick={() => move(i, i + 1)}
                >
                  ↓
                </button>
              </span>
            </li>
          ))}
        </ol>
      )}
      <p class="muted" style={{ fontSize: '12px' }}>
        Drag a stage, or press Alt+↑ / Alt+↓ on it, to change the order.
      </p>
    </nav>
  );
}
