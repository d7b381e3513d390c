// The pieces of the split dialog: one line cut at characters into timed pieces, and joined again.
export interface SplitPiece {
  text: string;
  start: number;
  end: number;
  speaker: string;
}

// Kept between a split time and the piece's ends while the audio plays.
export const SPLIT_EDGE_S = 0.01;

const round3 = (v: number) => Math.round(v * 1000) / 1000;

// Splits piece `index` before character `at` (1 … length−1). The time is the playing position
// (kept inside the piece) when there is one, else proportional to the character position.
export function splitAt(pieces: SplitPiece[], index: number, at: number, playingPosition: number | null): SplitPiece[] {
  const piece = pieces[index];
  if (!piece) return pieces;
  const chars = Array.from(piece.text);
  if (at <= 0 || at >= chars.length) return pieces;
  let time: number;
  if (playingPosition !== null && Number.isFinite(playingPosition)) {
    time = Math.min(piece.end - SPLIT_EDGE_S, Math.max(piece.start + SPLIT_EDGE_S, playingPosition));
  } else {
    time = piece.start + ((piece.end - piece.start) * at) / chars.length;
  }
  time = round3(time);
  const first = { ...piece, text: chars.slice(0, at).join(''), end: time };
  const second = { ...piece, text: chars.slice(at).join(''), start: time };
  return [...pieces.slice(0, index), first, second, ...pieces.slice(index + 1)];
}

// Joins piece `index` with the next: texts concatenated, first start, second end, first speaker.
export function joinWithNext(pieces: SplitPiece[], index: number): SplitPiece[] {
  const a = pieces[index];
  const b = pieces[index + 1];
  if (!a || !b) return pieces;
  const joined = { text: a.text + b.text, start: a.start, end: b.end, speaker: a.speaker };
  return [...pieces.slice(0, index), joined, ...pieces.slice(index + 2)];
}
