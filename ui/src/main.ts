import { mount } from 'svelte';
import './app.css';
import App from './App.svelte';
import { perf } from './lib/api';
import { intervalFromPerf, setMeterInterval } from './lib/throttle';

// The meter throttle follows the performance state for the page's whole life.
perf.state().then((s) => setMeterInterval(intervalFromPerf(s))).catch(() => {});
perf.onState((s) => setMeterInterval(intervalFromPerf(s))).catch(() => {});

mount(App, { target: document.getElementById('root')! });
