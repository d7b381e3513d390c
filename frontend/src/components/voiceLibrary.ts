// The voices a picker offers: the user's library first, then the built-in catalogue by category,
// with the favourite markers that star built-in voices, and the window-wide change signal that
// keeps every open picker's library current.
import type { CustomVoice } from '../bridge/lipsyncMethods';
import type { ToneCategory, ToneVoice } from '../bridge/mirrors';

// Sent after every library change a picker makes; every open picker reloads on it.
export const VOICE_LIBRARY_CHANGED = 'voice-library:changed';

export function notifyVoiceLibraryChanged(): void {
  window.dispatchEvent(new Event(VOICE_LIBRARY_CHANGED));
}

// A library entry tagged this way, followed by a built-in voice's id, stars that built-in voice.
export const FAVORITE_PREFIX = 'favorite:';

export const MY_LIBRARY = '我的音色库';

// What a picker hands on: the id, the name and the voice's resolved file path. An empty id is the
// empty choice.
export interface PickedVoice {
  id: string;
  name: string;
  path: string;
}

export const EMPTY_VOICE: PickedVoice = { id: '', name: '', path: '' };

export interface PickerVoice {
  id: string;
  name: string;
  // As stored: the library's own copy, or the catalogue's (possibly relative) path.
  path: string;
  builtin: boolean;
  category: string;
}

export interface PickerCategory {
  name: string;
  builtin: boolean;
  voices: PickerVoice[];
}

export function builtinVoiceId(voice: Pick<ToneVoice, 'id' | 'path'>): string {
  return voice.id || voice.path;
}

// The library entry that stars the built-in voice, if any.
export function favoriteEntry(library: readonly CustomVoice[], builtinId: string): CustomVoice | undefined {
  if (!builtinId) return undefined;
  return library.find((v) => v.sourceTag === FAVORITE_PREFIX + builtinId);
}

export function buildCategories(library: readonly CustomVoice[], tones: readonly ToneCategory[]): PickerCategory[] {
  const mine: PickerCategory = {
    name: MY_LIBRARY,
    builtin: false,
    voices: library.map((v) => ({ id: v.id, name: v.name, path: v.path, builtin: false, category: MY_LIBRARY })),
  };
  const builtin = tones
    .filter((c) => c.voices.length > 0)
    .map<PickerCategory>((c) => ({
      name: c.category,
      builtin: true,
      voices: c.voices.map((v) => ({
        id: builtinVoiceId(v),
        name: v.name,
        path: v.path,
        builtin: true,
        category: c.category,
      })),
    }));
  return [mine, ...builtin];
}

// The voices of all categories whose name contains the query, ignoring letter case.
export function filterVoices(categories: readonly PickerCategory[], query: string): PickerVoice[] {
  const q = query.trim().toLowerCase();
  if (!q) return [];
  return categories.flatMap((c) => c.voices.filter((v) => v.name.toLowerCase().includes(q)));
}

// The name a picker shows for the selected id, looked up across all categories.
export function selectedVoiceName(categories: readonly PickerCategory[], id: string): string {
  if (!id) return '';
  for (const c of categories) {
    const hit = c.voices.find((v) => v.id === id);
    if (hit) return hit.name;
  }
  return '';
}
