import { render } from 'preact';
import { uiLang } from './i18n/index.js';
import { App } from './app/App.jsx';

document.documentElement.lang = uiLang();
render(<App />, document.getElementById('root'));
