import { mount } from 'svelte';
import './app.css';
import App from './App.svelte';
import { app } from './lib/app_state.svelte';

app.connect();
export default mount(App, { target: document.getElementById('app')! });
