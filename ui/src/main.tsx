import { render } from 'preact';
import { createBridgeClient } from './bridge';
import './styles.css';
import { App } from './views/App';

render(<App bridge={createBridgeClient()} />, document.getElementById('root')!);
