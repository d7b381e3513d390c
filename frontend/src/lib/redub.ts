// Whether a line's dubbing is out of date: the line was marked, or it has dubbed audio and one of
// the five fields that went into the dubbing differs from the snapshot taken then. The same
// comparison gives the modified flags of a re-dub request. The application applies the same rule
// to the summaries of the series views (tests/fixtures/redub/cases.json holds both to it).
import type { SubtitleItem } from '../types/models';

type Value = string | number | null | undefined;

const missing = (v: Value) => v === undefined || v === null || v === '' || v === 0;

// A field is modified when its snapshot is set and differs, or, with no snapshot, when it holds a
// value at all.
export function fieldModified(current: Value, snapshot: Value): boolean {
  if (missing(snapshot)) return !missing(current);
  return current !== snapshot;
}

export interface ModifiedFlags {
  textOriginalModified: boolean;
  textTranslatedModified: boolean;
  startTimeModified: boolean;
  endTimeModified: boolean;
  speakerModified: boolean;
}

export function modifiedFlags(item: SubtitleItem): ModifiedFlags {
  return {
    textOriginalModified: fieldModified(item.textOriginal, item.originalTextOriginal),
    textTranslatedModified: fieldModified(item.textTranslated, item.originalTextTranslated),
    startTimeModified: fieldModified(item.startTime, item.originalStartTime),
    endTimeModified: fieldModified(item.endTime, item.originalEndTime),
    speakerModified: fieldModified(item.speakerId, item.originalSpeakerId),
  };
}

export function hasDubbedAudio(item: SubtitleItem): boolean {
  return !!item.cloneAudioPath && item.cloneAudioPath.trim() !== '';
}

export function needsRedub(item: SubtitleItem): boolean {
  if (item.needsRedub) return true;
  if (!hasDubbedAudio(item)) return false;
  return Object.values(modifiedFlags(item)).some(Boolean);
}

// How many spoken lines need re-dubbing: what the subtitle table's banner counts, what an export
// asks about and what the series views show.
export function linesToRedub(lines: readonly SubtitleItem[] | null | undefined): number {
  return (lines ?? []).filter((s) => !s.isBgm && needsRedub(s)).length;
}
