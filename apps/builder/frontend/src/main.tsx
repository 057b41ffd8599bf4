import '@nalto/ui/styles.css';
import './builder.css';
import { render } from 'preact';
import { route } from '@nalto/ui';
import { App } from './App';
import { startSetupCheck } from './setupState';
import { startLoadingWorkflows } from './workflows/WorkflowList';

// What the first screen needs is asked for before the first render, side by
// side, rather than one after the other once the page has painted.
startSetupCheck();
const [section, id] = route.value;
if ((section === undefined || section === 'workflows') && !id) startLoadingWorkflows();

render(<App />, document.getElementById('app')!);
