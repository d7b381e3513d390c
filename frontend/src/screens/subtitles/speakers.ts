// The speakers of a project as the subtitle screens list them.
import type { SubtitleItem } from '../../types/models';

export interface Speaker {
  id: string;
  name: string;
}

// For each speaker id used by a spoken item (in order of first use), the first name given to it
// that differs from the id, else the id.
export function projectSpeakers(items: SubtitleItem[]): Speaker[] {
  const names = new Map<string, string>();
  for (const s of items) {
    if (s.isBgm || !s.speakerId) continue;
    const known = names.get(s.speakerId);
    if (known !== undefined && known !== s.speakerId) continue;
    const name = s.speakerName && s.speakerName.trim() !== '' && s.speakerName !== s.speakerId ? s.speakerName : s.speakerId;
    names.set(s.speakerId, name);
  }
  return [...names.entries()].map(([id, name]) => ({ id, name }));
}

// The speakers listed with those added in the menu that no item uses yet.
export function withAddedSpeakers(listed: Speaker[], added: Speaker[]): Speaker[] {
  const ids = new Set(listed.map((s) => s.id));
  return [...listed, ...added.filter((s) => !ids.has(s.id))];
}

export function speakerLabel(speakers: Speaker[], id: string): string {
  return speakers.find((s) => s.id === id)?.name ?? id;
}
