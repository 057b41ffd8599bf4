import '@nalto/ui/styles.css';
import './builder.css';
import { render } from 'preact';
import { App } from './App';

render(<App />, document.getElementById('app')!);
