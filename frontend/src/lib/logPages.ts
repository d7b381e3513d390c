// The live log dialog's page list: how a new page joins the list and how the list is bounded.
import type { LogPage } from '../bridge/mirrors';

export const LOG_WINDOW_BYTES = 262144;
export const LOG_PAGE_LINES = 200;
export const MAX_PAGES = 10;
export const MAX_COVERED_BYTES = 1024 * 1024;

export type ReadDirection = 'tail' | 'before' | 'after';

const covered = (pages: LogPage[]) => pages.reduce((sum, p) => sum + (p.end - p.start), 0);

// Cuts the list to its bounds, dropping from the end after a "before" read and from the front
// otherwise; at least one page stays.
export function boundPages(pages: LogPage[], direction: ReadDirection): LogPage[] {
  const out = pages.slice();
  while (out.length > 1 && (out.length > MAX_PAGES || covered(out) > MAX_COVERED_BYTES)) {
    if (direction === 'before') out.pop();
    else out.shift();
  }
  return out;
}

// The list after a read. Returns the same list when the page changes nothing.
export function addPage(pages: LogPage[], page: LogPage, direction: ReadDirection): LogPage[] {
  if (direction === 'tail' || page.reset) return [page];
  if (direction === 'before') return boundPages([page, ...pages], 'before');

  if (page.text === '') return pages;
  let lastIndex = -1;
  for (let i = pages.length - 1; i >= 0; i--) {
    if (pages[i].text !== '') {
      lastIndex = i;
      break;
    }
  }
  if (lastIndex >= 0) {
    const last = pages[lastIndex];
    const joined = last.text + page.text;
    if (page.start === last.end && page.end - last.start <= LOG_WINDOW_BYTES && joined.split('\n').length <= LOG_PAGE_LINES) {
      const merged = { ...last, text: joined, end: page.end, size: page.size, truncatedLine: last.truncatedLine || page.truncatedLine };
      const next = pages.slice();
      next[lastIndex] = merged as LogPage;
      return boundPages(next, 'after');
    }
  }
  return boundPages([...pages, page], 'after');
}

// The file the dialog shows: the one picked by hand, else the newest of the source (for the
// server source the newest "server_" file first).
export function currentLogFile(
  files: { name: string; source: string }[],
  source: string,
  picked: string,
): string {
  if (picked) return picked;
  const ofSource = source === 'all' ? files : files.filter((f) => f.source === source);
  if (source === 'server') {
    const server = ofSource.find((f) => f.name.startsWith('server_'));
    if (server) return server.name;
  }
  return ofSource[0]?.name ?? '';
}
