import { ConfirmDialog, ErrorNotice, href, KeyboardLayer, Keys, navigate, Notice, paletteOpen, preloadMarkdownEditor, route, Skeleton, useCommands } from '@nalto/ui';
import { useEffect, useRef, useState } from 'preact/hooks';
import { WorkflowEditor } from './editor/WorkflowEditor';
import { leavesWorkflow, unsavedWork } from './leaveGuard';
import { changes } from './live';
import { PlaybooksScreen } from './playbooks/PlaybooksScreen';
import { SetupScreen } from './setup/SetupScreen';
import { readSetupStatus, setupStatus } from './setupState';
import { dropEarlyWorkflows, WorkflowList } from './workflows/WorkflowList';
import { openResult } from './search/openResult';

function TopBar({ current }: { current: string[] }) {
  const section = current[0] ?? 'workflows';
  const link = (to: string, label: string) => (
    <a href={href([to])} aria-current={section === to ? 'page' : undefined}>
      {label}
    </a>
  );
  return (
    <header class="topbar">
      <a class="brand" href={href(['workflows'])}>
        Workflow Builder
      </a>
      <nav aria-label="Main">
        {link('workflows', 'Workflows')}
        {link('playbooks', 'Playbooks')}
        {link('setup', 'Setup')}
      </nav>
      <button type="button" class="search-button" onClick={() => (paletteOpen.value = true)} aria-keyshortcuts="Control+K">
        Search and commands <Keys shortcut="Ctrl+K" />
      </button>
    </header>
  );
}

function Screen({ at }: { at: string[] }) {
  const [section, id, tab] = at;
  if (section === 'setup') return <SetupScreen />;
  if (section === 'playbooks') return <PlaybooksScreen />;
  if (section === 'workflows' && id) return <WorkflowEditor key={id} workflowId={id} tab={tab === 'versions' ? 'versions' : 'stages'} />;
  return <WorkflowList />;
}

/** Asks before a route change leaves a workflow with unsaved changes. */
function useLeaveGuard(): { shown: string[]; pending: string[] | null; stay: () => void; leave: (discard: boolean) => void } {
  const [shown, setShown] = useState(route.value);
  const [pending, setPending] = useState<string[] | null>(null);
  const bypass = useRef(false);
  const target = route.value;
  useEffect(() => {
    if (target.join('/') === shown.join('/')) return;
    const work = unsavedWork.value;
    if (work && !bypass.current && leavesWorkflow(work, target)) {
      setPending(target);
      navigate(shown, { replace: true });
      return;
    }
    bypass.current = false;
    setShown(target);
  }, [target]);
  return {
    shown,
    pending,
    stay: () => setPending(null),
    leave: (discard) => {
      const to = pending;
      setPending(null);
      if (!to) return;
      if (discard) unsavedWork.value?.discard();
      unsavedWork.value = null;
      bypass.current = true;
      navigate(to);
    },
  };
}

/** The palette, the help sheet and the places to go, once the builder is set up. */
function BuilderKeys() {
  useCommands(
    () => [
      { id: 'go.workflows', title: 'Go to workflows', group: 'Go to', keywords: 'list home', run: () => navigate(['workflows']) },
      { id: 'go.playbooks', title: 'Go to playbooks', group: 'Go to', keywords: 'ingest skills', run: () => navigate(['playbooks']) },
      { id: 'go.setup', title: 'Go to setup', group: 'Go to', keywords: 'settings shared folder', run: () => navigate(['setup']) },
    ],
    [],
  );
  return <KeyboardLayer onOpenResult={openResult} searchScope="your workflows" />;
}

export function App() {
  const [loadError, setLoadError] = useState<unknown>(null);
  const guard = useLeaveGuard();
  const status = setupStatus.value;

  useEffect(() => {
    readSetupStatus()
      .then((s) => {
        if (!s.configured) dropEarlyWorkflows();
        setupStatus.value = s;
      })
      .catch(setLoadError);
  }, []);

  // The prompt editor's chunk is fetched and compiled while the user looks at
  // the first screen, so opening a workflow does not wait for it.
  const configured = status?.configured === true;
  // Open screens follow the shared folder from now on.
  useEffect(() => {
    if (configured) changes.start();
  }, [configured]);
  useEffect(() => {
    if (!configured) return;
    const load = () => void preloadMarkdownEditor().catch(() => {});
    // WebKit has no requestIdleCallback.
    if (typeof window.requestIdleCallback === 'function') window.requestIdleCallback(load, { timeout: 2000 });
    else window.setTimeout(load, 500);
  }, [configured]);

  let body;
  if (loadError) {
    body = (
      <main class="screen">
        <ErrorNotice error={loadError} title="The builder service could not be reached" />
      </main>
    );
  } else if (!status) {
    body = (
      <main class="screen" aria-busy="true">
        <Skeleton lines={4} label="Loading the builder…" />
      </main>
    );
  } else if (!status.configured) {
    body = <SetupScreen firstRun />;
  } else {
    body = <Screen at={guard.shown} />;
  }

  const work = unsavedWork.value;
  return (
    <>
      {status?.configured && <TopBar current={guard.shown} />}
      {configured && changes.notice.value && (
        <div class="live-notice">
          <Notice tone="info" title="Changes made outside the builder may show late">
            <p>{changes.notice.value}</p>
          </Notice>
        </div>
      )}
      {status?.configured && <BuilderKeys />}
      {body}
      <ConfirmDialog
        open={guard.pending !== null}
        title="Leave with unsaved changes?"
        confirmLabel="Leave and keep the draft"
        onConfirm={() => guard.leave(false)}
        onCancel={guard.stay}
      >
        <p>
          <strong>{work?.name}</strong> has changes that are not saved to the shared folder yet. They stay in this
          window's draft until you save or discard them.
        </p>
        <p>
          <button type="button" class="danger" onClick={() => guard.leave(true)}>
            Discard the changes and leave
          </button>
        </p>
      </ConfirmDialog>
    </>
  );
}
