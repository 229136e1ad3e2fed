// One plug-in's parameter list is open at a time, across all racks on a page.
export const openParams = $state<{ id: string | null }>({ id: null });
