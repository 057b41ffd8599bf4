import { memo } from 'preact/compat';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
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

interface Actions {
  select(i: number): void;
  move(from: number, to: number): void;
  dragStart(i: number, e: DragEvent): void;
  dragOver(i: number, e: DragEvent): void;
  dragLeave(i: number): void;
  drop(i: number, e: DragEvent): void;
  dragEnd(): void;
}

interface ItemProps {
  stage: Stage;
  index: number;
  last: boolean;
  selected: boolean;
  dragging: boolean;
  dropTarget: boolean;
  faulty: boolean;
  actions: Actions;
}

// One row; memoised so that typing in the selected stage re-renders only its own row.
const StageRailItem = memo(function StageRailItem({ stage: s, index: i, last, selected, dragging, dropTarget, faulty, actions }: ItemProps) {
  const label = s.name || `stage ${i + 1}`;
  return (
    <li
      draggable
      class={[selected && 'selected', dragging && 'dragging', dropTarget && 'drop-target'].filter(Boolean).join(' ')}
      onDragStart={(e) => actions.dragStart(i, e)}
      onDragOver={(e) => actions.dragOver(i, e)}
      onDragLeave={() => actions.dragLeave(i)}
      onDrop={(e) => actions.drop(i, e)}
      onDragEnd={actions.dragEnd}
    >
      <span class="grip" aria-hidden="true">
        ⋮⋮
      </span>
      <button
        type="button"
        class="stage-pick"
        data-stage
        aria-current={selected ? 'true' : undefined}
        aria-keyshortcuts="Alt+ArrowUp Alt+ArrowDown"
        onClick={() => actions.select(i)}
        onKeyDown={(e) => {
          if (!e.altKey) return;
          if (e.key === 'ArrowUp') {
            e.preventDefault();
            actions.move(i, i - 1);
          } else if (e.key === 'ArrowDown') {
            e.preventDefault();
            actions.move(i, i + 1);
          }
        }}
      >
        <span class="stage-num">{i + 1}</span>
        <span class="stage-title">
          {s.name.trim() || 'Untitled'}
          <span class="mono muted stage-file">{stageFileStem(s.name, i + 1)}.md</span>
        </span>
        {s.gate && <span class="badge warn">Gate</span>}
        {faulty && <span class="badge danger">Fix</span>}
      </button>
      <span class="stage-moves">
        <button type="button" class="small" aria-label={`Move ${label} up`} disabled={i === 0} onClick={() => actions.move(i, i - 1)}>
          ↑
        </button>
        <button type="button" class="small" aria-label={`Move ${label} down`} disabled={last} onClick={() => actions.move(i, i + 1)}>
          ↓
        </button>
      </span>
    </li>
  );
});

/**
 * The ordered stage list. A stage moves by drag and drop, by its Move up /
 * Move down buttons, or with Alt+Arrow keys on the selected stage; focus stays
 * on the moved stage.
 */
export function StageRail(props: Props) {
  const { stages, selected, onAdd, faulty } = props;
  const list = useRef<HTMLOListElement>(null);
  const [dragging, setDragging] = useState<number | null>(null);
  const [over, setOver] = useState<number | null>(null);
  const focusAfterMove = useRef<number | null>(null);
  const current = useRef(props);
  current.current = props;
  const draggingRef = useRef<number | null>(null);

  useEffect(() => {
    const i = focusAfterMove.current;
    if (i === null) return;
    focusAfterMove.current = null;
    list.current?.querySelectorAll<HTMLButtonElement>('button[data-stage]')[i]?.focus();
  });

  // Stable for the rail's life, reading the latest props, so rows can skip re-rendering.
  const actions = useMemo<Actions>(() => {
    const move = (from: number, to: number) => {
      const n = current.current.stages.length;
      if (to < 0 || to >= n || from === to) return;
      focusAfterMove.current = to;
      current.current.onMove(from, to);
    };
    const clear = () => {
      draggingRef.current = null;
      setDragging(null);
      setOver(null);
    };
    return {
      select: (i) => current.current.onSelect(i),
      move,
      dragStart: (i, e) => {
        draggingRef.current = i;
        setDragging(i);
        e.dataTransfer?.setData('text/plain', String(i));
        if (e.dataTransfer) e.dataTransfer.effectAllowed = 'move';
      },
      dragOver: (i, e) => {
        e.preventDefault();
        setOver(i);
      },
      dragLeave: (i) => setOver((o) => (o === i ? null : o)),
      drop: (i, e) => {
        e.preventDefault();
        const data = e.dataTransfer?.getData('text/plain');
        const from = data ? Number(data) : draggingRef.current;
        clear();
        if (from !== null && !Number.isNaN(from)) move(from, i);
      },
      dragEnd: clear,
    };
  }, []);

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
            <StageRailItem
              key={s.id}
              stage={s}
              index={i}
              last={i === stages.length - 1}
              selected={i === selected}
              dragging={dragging === i}
              dropTarget={over === i && dragging !== i}
              faulty={faulty(i)}
              actions={actions}
            />
          ))}
        </ol>
      )}
      <p class="muted" style={{ fontSize: '12px' }}>
        Drag a stage, or press Alt+↑ / Alt+↓ on it, to change the order.
      </p>
    </nav>
  );
}
