// The one way the lists show a moment: year, month, day and the time to the minute, 24-hour, in the
// order of the interface's language (Chinese: 2026/03/04 15:06), whatever language the browser or
// the system reports: a US-ordered date in a Chinese interface reads wrong.
const listFormat = new Intl.DateTimeFormat('zh-CN', {
  year: 'numeric',
  month: '2-digit',
  day: '2-digit',
  hour: '2-digit',
  minute: '2-digit',
  hourCycle: 'h23',
});

export function formatListDate(iso: string | undefined, empty = '-'): string {
  if (!iso) return empty;
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return empty;
  return listFormat.format(d);
}
