import '@nalto/ui/styles.css';
import './operator.css';
import { render } from 'preact';
import { route } from '@nalto/ui';
import { App } from './App';
import { refreshSetup } from './onboarding/status';
import { projectList } from './projects/store';

// What the first screen needs is asked for before the first render, side by
// side, rather than one after the other once the page has painted.
void refreshSetup();
if (route.value.length === 0 || (route.value[0] === 'projects' && route.value.length === 1)) void projectList.refresh();

render(<App />, document.getElementById('app')!);
