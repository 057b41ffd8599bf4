import { projectRevision } from '../live';
import { ConfirmDialog, ConflictCopies, Dialog, ErrorNotice, RefusalError, Skeleton, Tabs, href, navigate, path, route, useCommands } from '@nalto/ui';
import { useEffect, useRef, useState } from 'preact/hooks';
import { setupStatus } from '../onboarding/status';
import { OverlayMismatch } from '../upgrade/OverlayMismatch';
import { overlayMismatch, versionPin } from '../upgrade/overlay';
import { UpgradePanel } from '../upgrade/UpgradePanel';
import { deleteProject, getProject, type ProjectDetail } from '../api/projects';
import { StagePanel } from './stage/StagePanel';
import { routeNumber } from '../search/openResult';
import { clearProjectDrafts } from './stage/drafts';
import { StageRail } from './StageRail';
import { ActivityTab } from './tabs/ActivityTab';
import { CommentsTab } from './tabs/CommentsTab';
import { FilesTab } from './tabs/FilesTab';
import { NotesTab } from './tabs/NotesTab';
import { OverridesTab } from './tabs/OverridesTab';
import { AllowedToolsTab } from './tabs/AllowedToolsTab';
import { UsageTab } from './tabs/UsageTab';

export type ProjectTab = 'stage' | 'files' | 'comments' | 'notes' | 'activity' | 'overrides' | 'allowed' | 'usage';

const kTabs: { id: ProjectTab; label: string }[] = [
  { id: 'stage', label: 'Stage' },
  { id: 'files', label: 'Files' },
  { id: 'comments', label: 'Comments' },
  { id: 'notes', label: 'Notes' },
  { id: 'activity', label: 'Activity' },
  { id: 'overrides', label: 'Overrides' },
  { id: 'allowed', label: 'Allowed tools' },
  { id: 'usage', label: 'Usage' },
];

/** One project: header, stage rail, and the tabs (the stage to work on first). */
export function ProjectPage({ slug, tab }: { slug: string; tab: ProjectTab }) {
  const [project, setProject] = useState<ProjectDetail | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [viewed, setViewed] = useState<string | null>(null);
  const [deleting, setDeleting] = useState(false);
  const [upgrading, setUpgrading] = useState(false);

  const reload = async () => {
    try {
      const p = await getProject(slug);
      setProject(p);
      setError(null);
      return p;
    } catch (e) {
      setError(e);
      return null;
    }
  };

  useEffect(() => {
    void reload();
  }, [slug]);
  // The stage state, the pin and the files a stage writes, as they change on disk.
  const rev = projectRevision(slug, ['index', 'overlay', 'events', 'history', 'files']);
  const conflictRev = projectRevision(slug, ['conflicts']);
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    void reload();
  }, [rev]);

  // A stage named in the address (a run found by search) is the one shown.
  const routeStage = tab === 'stage' ? (route.value[3] ?? null) : null;
  useEffect(() => {
    if (routeStage) setViewed(routeStage);
  }, [routeStage]);

  const stages = project?.workflow_stages ?? [];
  const shownId = viewed ?? project?.current_stage_id ?? null;
  // ... and a run of its history named after it opens there.
  const revealRun = routeStage !== null && routeStage === shownId ? routeNumber(route.value, 4, 'run') : null;
  const shownIndex = stages.findIndex((s) => s.stage.id === shownId);
  const view = (index: number) => {
    const target = stages[index];
    if (!target) return;
    setViewed(target.stage.id);
    navigate(['projects', slug, 'stage'], { replace: tab === 'stage' });
  };
  useCommands(
    () => [
      { id: 'stage.next', title: 'Show the next stage', group: 'Stage', shortcut: 'J', keywords: 'down forward', disabled: shownIndex < 0 || shownIndex >= stages.length - 1 ? 'This is the last stage' : null, run: () => view(shownIndex + 1) },
      { id: 'stage.previous', title: 'Show the previous stage', group: 'Stage', shortcut: 'K', keywords: 'up back', disabled: shownIndex <= 0 ? 'This is the first stage' : null, run: () => view(shownIndex - 1) },
      {
        id: 'project.comment',
        title: 'Comment on this project',
        group: 'Stage',
        shortcut: 'C',
        keywords: 'note thread remark',
        run: () => {
          navigate(['projects', slug, 'comments']);
          const focus = (tries: number) =>
            requestAnimationFrame(() => {
              const box = document.querySelector<HTMLElement>('[role="tabpanel"][aria-label="Comments"] form textarea');
              if (box) box.focus();
              else if (tries > 0) focus(tries - 1);
            });
          focus(30);
        },
      },
    ],
    [slug, tab, shownIndex, stages.length],
  );

  if (error && !project && setupStatus.value !== null) {
    const mismatch = error instanceof RefusalError && error.status === 409 ? overlayMismatch(error.message) : null;
    return (
      <main class="screen">
        <div class="breadcrumb">
          <a href={href([])}>Projects</a> / {slug}
        </div>
        {mismatch ? (
          <OverlayMismatch slug={slug} {...mismatch} onBound={() => void reload()} />
        ) : (
          <>
            <ErrorNotice error={error} title="The project could not be opened" />
            {error instanceof RefusalError && error.status === 409 && (
              <p class="muted">
                The project's workflow may have been removed or renamed. Its files are still available in the vault.
              </p>
            )}
          </>
        )}
      </main>
    );
  }
  if (!project) {
    // An error before the setup check has answered is most likely the
    // unfinished setup: the wizard follows once the check answers.
    return (
      <main class="screen">
        <Skeleton lines={6} label="Opening the project…" />
      </main>
    );
  }

  const pin = versionPin(project.workflow_ref);
  const current = project.current_stage_id;
  const shown = viewed ?? current;
  const currentIndex = project.workflow_stages.findIndex((s) => s.stage.id === current);
  const moved = async () => {
    const p = await reload();
    setViewed(null);
    if (p) {
      navigate(['projects', slug, 'stage'], { replace: true });
      // The panel of the new current stage replaces the one the user acted in: start there.
      requestAnimationFrame(() => document.getElementById('stage-heading')?.focus());
    }
  };

  return (
    <main class="screen project-page">
      <div class="breadcrumb">
        <a href={href([])}>Projects</a> / {project.client}
      </div>
      <header class="screen-header">
        <h1>{project.client}</h1>
        <span class="badge accent" title="Workflow and pinned version">
          {project.workflow_name} · {project.workflow_ref}
        </span>
        {project.phase === 'closed' ? (
          <span class="badge ok">Closed</span>
        ) : (
          currentIndex >= 0 && (
            <span class="badge">
              Stage {currentIndex + 1} of {project.workflow_stages.length}
            </span>
          )
        )}
        <span class="spacer" />
        {pin && (
          <button type="button" onClick={() => setUpgrading(true)} title={`Move this project to another published version of ${pin.workflowId}`}>
            Upgrade…
          </button>
        )}
        <button type="button" class="danger" onClick={() => setDeleting(true)}>
          Delete project…
        </button>
      </header>
      {pin && (
        <Dialog title={`Upgrade ${project.client}`} open={upgrading} onClose={() => setUpgrading(false)} wide actions={
          <button type="button" onClick={() => setUpgrading(false)}>
            Close
          </button>
        }>
          <UpgradePanel slug={slug} project={project} workflowId={pin.workflowId} version={pin.version} reload={() => void reload()} />
        </Dialog>
      )}
      {error ? <ErrorNotice error={error} title="The project could not be refreshed" /> : null}
      <ConflictCopies base={path`/api/projects/${slug}`} revision={conflictRev} onResolved={() => void reload()} />
      <div class="project-layout">
        <StageRail
          project={project}
          viewed={shown}
          onView={(id) => {
            setViewed(id);
            if (tab !== 'stage') navigate(['projects', slug, 'stage']);
          }}
        />
        <div class="project-main">
          <Tabs label="Project" tabs={kTabs} current={tab} onSelect={(id) => navigate(['projects', slug, id])} />
          <div role="tabpanel" aria-label={kTabs.find((t) => t.id === tab)!.label}>
            {tab === 'stage' ? (
              <StagePanel project={project} stageId={shown} reload={reload} onMoved={() => void moved()} revealRun={revealRun} />
            ) : (
              <TabContent tab={tab} slug={slug} project={project} reload={() => void reload()} />
            )}
          </div>
        </div>
      </div>
      <DeleteDialog
        open={deleting}
        slug={slug}
        onCancel={() => setDeleting(false)}
        onDeleted={() => {
          clearProjectDrafts(slug);
          navigate([]);
        }}
      />
    </main>
  );
}

function TabContent({
  tab,
  ...props
}: {
  tab: Exclude<ProjectTab, 'stage'>;
  slug: string;
  project: ProjectDetail;
  reload: () => void;
}) {
  switch (tab) {
    case 'files':
      return <FilesTab {...props} />;
    case 'comments':
      return <CommentsTab {...props} />;
    case 'notes':
      return <NotesTab {...props} />;
    case 'activity':
      return <ActivityTab {...props} />;
    case 'overrides':
      return <OverridesTab {...props} />;
    case 'allowed':
      return <AllowedToolsTab {...props} />;
    case 'usage':
      return <UsageTab {...props} />;
  }
}

function DeleteDialog(p: { open: boolean; slug: string; onCancel: () => void; onDeleted: () => void }) {
  const [typed, setTyped] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<unknown>(null);
  return (
    <ConfirmDialog
      title="Delete this project?"
      open={p.open}
      danger
      busy={busy}
      confirmLabel="Delete project"
      typeToConfirm={p.slug}
      typed={typed}
      onTyped={setTyped}
      onCancel={() => {
        setTyped('');
        setError(null);
        p.onCancel();
      }}
      onConfirm={async () => {
        setBusy(true);
        setError(null);
        try {
          await deleteProject(p.slug);
          p.onDeleted();
        } catch (e) {
          setError(e);
        } finally {
          setBusy(false);
        }
      }}
    >
      <p>
        The project disappears from the list. Its folder is not erased: it is moved aside in the vault's projects
        folder (renamed to a hidden <span class="mono">.deleted-{p.slug}-…</span> folder), where it can be recovered.
      </p>
      <ErrorNotice error={error} title="The project was not deleted" />
    </ConfirmDialog>
  );
}
