import type { Component } from 'svelte';

// A page that has its own view lives in pages/<Id>.svelte (the page id with its first letter
// upper-cased); every other page shows the generic view.
const modules = import.meta.glob<{ default: Component }>('../pages/*.svelte', { eager: true });

const byId = new Map<string, Component>();
for (const [path, mod] of Object.entries(modules)) {
  const file = path.slice(path.lastIndexOf('/') + 1, -'.svelte'.length);
  if (file === 'GenericPage') continue;
  byId.set(file.charAt(0).toLowerCase() + file.slice(1), mod.default);
}

export function pageComponent(id: string): Component | undefined {
  return byId.get(id);
}
