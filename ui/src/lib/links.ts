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
