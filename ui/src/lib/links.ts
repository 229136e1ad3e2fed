import { app } from './api';
import { inBrowser } from './bridge';

// Addresses outside the back end's own records.
export const VB_CABLE_URL = 'https://vb-audio.com/Cable/';

/** The maker's site name from one of its addresses ("brannock.app"). */
export function siteName(url: string | null | undefined): string {
  try {
    return url ? new URL(url).host : 'the Brannock site';
  } catch {
    return String(url);
  }
}

/**
 * Opens an address for the user: a new tab when the page runs in the user's browser
 * (the program may have no display to open one on), the system's browser from the
 * desktop window.
 */
export async function openLink(url: string): Promise<void> {
  if (inBrowser() && typeof window !== 'undefined') {
    window.open(url, '_blank', 'noopener,noreferrer');
    return;
  }
  await app.openUrl(url);
}
