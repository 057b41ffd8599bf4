import { useEffect } from 'preact/hooks';
import { ErrorNotice, KeyboardLayer, Keys, Notice, Skeleton, href, navigate, paletteOpen, route, useCommands } from '@nalto/ui';
import { CatalogueScreen } from './catalogue/CatalogueScreen';
import { OnboardingScreen } from './onboarding/OnboardingScreen';
import { refreshSetup, setupError, setupNeeded, setupStatus } from './onboarding/status';
import { PermissionDialog } from './permissions/PermissionDialog';
import { inboxOpen, PermissionInbox } from './permissions/PermissionInbox';
import { openPrompt, promptNote, promptStream, shownProject, startPermissionWatch, waitingPrompts } from './permissions/store';
import { openResult } from './search/openResult';
import { ProjectPage, type ProjectTab } from './project/ProjectPage';
import { NewProjectScreen } from './projects/NewProjectScreen';
import { ProjectsScreen } from './projects/ProjectsScreen';
import { SettingsScreen } from './settings/SettingsScreen';
import { UsageScreen } from './usage/UsageScreen';
import { changes } from './live';

const kTabs: ProjectTab[] = ['stage', 'files', 'comments', 'notes', 'activity', 'overrides', 'allowed', 'usage'];

/** The app frame: top bar with the inbox of permission requests, the screen of the current route, and the request being answered. */
export function App() {
  // The setup status is first read by main.tsx, before the first render.
  useEffect(() => startPermissionWatch(), []);
  // Open screens follow the vault once it is set up.
  const ready = setupStatus.value !== null && !setupNeeded.value;
  useEffect(() => {
    if (ready) changes.start();
  }, [ready]);
  const r = route.value;
  const section = r[0] ?? '';
  // Prompts of this project open as a dialog on its page; others wait in the inbox.
  const project = section === 'projects' && r[1] && r[1] !== 'new' ? r[1] : null;
  useEffect(() => {
    shownProject.value = project;
  }, [project]);
  const waiting = waitingPrompts.value;
  useCommands(
    () => [
      { id: 'go.projects', title: 'Go to projects', group: 'Go to', keywords: 'home list', run: () => navigate([]) },
      { id: 'go.workflows', title: 'Go to workflows', group: 'Go to', keywords: 'catalogue', run: () => navigate(['catalogue']) },
      { id: 'go.settings', title: 'Go to settings', group: 'Go to', keywords: 'preferences', run: () => navigate(['settings']) },
      { id: 'project.new', title: 'New project', group: 'General', shortcut: 'N', keywords: 'create start', run: () => navigate(['projects', 'new']) },
      { id: 'inbox.open', title: 'Open the inbox of requests', group: 'General', shortcut: 'I', keywords: 'permission waiting', run: () => (inboxOpen.value = true) },
      {
        id: 'permission.answer',
        title: 'Answer the waiting request',
        group: 'General',
        shortcut: 'W',
        keywords: 'permission prompt allow deny',
        disabled: waiting.length === 0 ? 'Nothing is waiting' : null,
        run: () => waiting[0] && openPrompt(waiting[0].prompt_id),
      },
    ],
    [waiting],
  );
  return (
    <>
      <header class="topbar">
        <a class="brand" href={href([])}>
          Nalto-Workflow
        </a>
        <nav aria-label="Main">
          <NavLink to={[]} current={section === '' || section === 'projects'}>
            Projects
          </NavLink>
          <NavLink to={['catalogue']} current={section === 'catalogue'}>
            Workflows
          </NavLink>
          <NavLink to={['usage']} current={section === 'usage'}>
            Usage
          </NavLink>
          <NavLink to={['settings']} current={section === 'settings'}>
            Settings
          </NavLink>
        </nav>
        <button type="button" class="search-button" onClick={() => (paletteOpen.value = true)} aria-keyshortcuts="Control+K">
          Search and commands <Keys shortcut="Ctrl+K" />
        </button>
        <PermissionInbox />
      </header>
      {promptNote.value && (
        <div class="screen-note">
          <Notice tone="info">
            <div class="row">
              <span>{promptNote.value}</span>
              <span class="spacer" />
              <button type="button" class="small" onClick={() => (promptNote.value = null)}>
                Dismiss
              </button>
            </div>
          </Notice>
        </div>
      )}
      {promptStream.value === 'lost' && (
        <div class="screen-note">
          <Notice tone="warn" title="Reconnecting to the app's service…">
            <p>Until it is back, requests of the agent for permission cannot reach this window.</p>
          </Notice>
        </div>
      )}
      {ready && changes.notice.value && (
        <div class="screen-note">
          <Notice tone="info" title="Changes made outside this app may show late">
            <p>{changes.notice.value}</p>
          </Notice>
        </div>
      )}
      <Screen route={r} />
      <PermissionDialog />
      <KeyboardLayer onOpenResult={openResult} searchScope="your projects" />
    </>
  );
}

function NavLink({ to, current, children }: { to: string[]; current: boolean; children: string }) {
  return (
    <a href={href(to)} aria-current={current ? 'page' : undefined}>
      {children}
    </a>
  );
}

function projectPage(r: string[]) {
  const tab = (kTabs as string[]).includes(r[2] ?? '') ? (r[2] as ProjectTab) : 'stage';
  return <ProjectPage key={r[1]} slug={r[1]} tab={tab} />;
}

function Screen({ route: r }: { route: string[] }) {
  // The setup check can take a while (it runs the tools it checks); the
  // project list and a project's page (reloaded during a run, say) do not
  // wait for it, and give way to the wizard if the check finds the setup
  // unfinished.
  const home = r.length === 0 || (r[0] === 'projects' && r.length === 1);
  if (setupStatus.value === null && !setupError.value) {
    if (home) return <ProjectsScreen />;
    if (r[0] === 'projects' && r[1] && r[1] !== 'new') return projectPage(r);
  }
  if (setupStatus.value === null) {
    return (
      <main class="screen">
        {setupError.value ? (
          <>
            <ErrorNotice error={setupError.value} title="The app could not read its setup" />
            <button type="button" onClick={() => void refreshSetup()}>
              Try again
            </button>
          </>
        ) : (
          <Skeleton lines={4} label="Checking your setup…" />
        )}
      </main>
    );
  }
  if (setupNeeded.value || r[0] === 'onboarding') return <OnboardingScreen />;
  switch (r[0]) {
    case undefined:
      return <ProjectsScreen />;
    case 'settings':
      return <SettingsScreen />;
    case 'usage':
      return <UsageScreen />;
    case 'catalogue':
      return <CatalogueScreen workflowId={r[1]} />;
    case 'projects':
      if (r[1] === 'new') return <NewProjectScreen />;
      if (r[1]) return projectPage(r);
      return <ProjectsScreen />;
    default:
      return (
        <main class="screen">
          <Notice tone="warn" title="Nothing here">
            <p>
              This address shows no screen. <a href={href([])}>Go to your projects</a>.
            </p>
          </Notice>
        </main>
      );
  }
}
