// A failure told for people may carry the tool's own text after a line "详情：…": the sentence is
// what the screen shows, the detail waits behind a "详情" disclosure (the log has the whole text).
export const FAILURE_DETAIL_MARK = '\n详情：';

export interface FailureParts {
  sentence: string;
  detail: string;
}

export function splitFailureDetail(text: string | null | undefined): FailureParts {
  const whole = (text ?? '').trim();
  const cut = whole.indexOf(FAILURE_DETAIL_MARK);
  if (cut < 0) return { sentence: whole, detail: '' };
  return { sentence: whole.slice(0, cut).trim(), detail: whole.slice(cut + FAILURE_DETAIL_MARK.length).trim() };
}
