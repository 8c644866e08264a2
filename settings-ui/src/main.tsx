import { render } from 'preact';
import { App } from './App';
import { installGuards } from './guards';
import { defineLogo } from './logo/element';
import { keepFocus } from './ui/focus';
import './styles/palette.css';
import './styles/base.css';
import './styles/components.css';
import './styles/pages.css';

installGuards();
defineLogo();
const root = document.getElementById('root');
if (root) {
  render(<App />, root);
  keepFocus(root);
}
