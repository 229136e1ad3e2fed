// The shell's file dialogs for the pages.
import { openDialog } from './bridge';

export const AUDIO_EXTENSIONS = ['wav', 'mp3', 'flac', 'ogg', 'm4a', 'aiff'];

/** One audio file chosen by the user, or null when the dialog was cancelled. */
export async function pickAudioFile(title: string): Promise<string | null> {
  const r = await openDialog(title, [{ name: title, extensions: AUDIO_EXTENSIONS }]);
  return typeof r === 'string' && r !== '' ? r : null;
}
