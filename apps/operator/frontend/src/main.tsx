import '@nalto/ui/styles.css';
import './operator.css';
import { render } from 'preact';
import { App } from './App';

render(<App />, document.getElementById('app')!);
