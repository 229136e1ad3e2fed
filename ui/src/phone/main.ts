import { mount } from 'svelte';
import './phone.css';
import App from './App.svelte';
import { start } from './store.svelte';

start();
mount(App, { target: document.getElementById('root')! });
